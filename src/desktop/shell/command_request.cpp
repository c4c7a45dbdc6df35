/*
 * Words the rejection of an unknown command and settles each request once, through a State shared
 * by all copies of its Reply.
 */
#include "desktop/shell/command_request.h"

#include <utility>

#include "core/json_writer.h"

namespace brivel::desktop {

std::string unknown_command_rejection(std::string_view name) {
  std::string text = "Неизвестная команда «";
  text += name;
  text += "».";
  std::string out;
  json::append_quoted(out, text);
  return out;
}

Reply::Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool Reply::resolve(std::string json) { return state_->answer(true, std::move(json)); }
bool Reply::reject(std::string json) { return state_->answer(false, std::move(json)); }
bool Reply::answered() const { return state_->done.load(); }

bool Reply::State::answer(bool ok, std::string json) {
  // The exchange sets the flag and reads its old value in one step, so of two threads answering
  // together only one sees false and reaches the sink.
  if (done.exchange(true)) return false;
  if (sink) sink(ok, std::move(json));
  return true;
}

Reply::State::~State() {
  if (done.load()) return;
  std::string out;
  json::append_quoted(out, kUnansweredText);
  answer(false, std::move(out));
}

}  // namespace brivel::desktop
