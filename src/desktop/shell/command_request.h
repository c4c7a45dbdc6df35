#pragma once
// One command request of the page and the reply that answers it exactly once.
//
// Threads: a request is delivered on the shell's main thread; its Reply may be moved or copied to
// any thread and answered there (answering only enqueues the answer for the page). The first
// resolve() or reject() wins; later ones are ignored. A reply whose last copy is dropped unanswered
// rejects with kUnansweredText, so the page never waits forever. An answer to a page that is gone
// (window closed, page reloaded) is dropped by the shell.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json_value.h"

namespace brivel::desktop {

// Requests bigger than this are refused by the shells before any command sees them.
inline constexpr std::size_t kMaxCommandBytes = 16 * 1024 * 1024;

inline constexpr std::string_view kUnansweredText = "Команда завершилась без ответа.";

// The shell's own rejection of a name no handler took: a JSON string naming the command.
std::string unknown_command_rejection(std::string_view name);

class Reply {
 public:
  // ok: resolved with `json` (a JSON text); otherwise rejected with it. Called at most once.
  using Sink = std::function<void(bool ok, std::string json)>;

  explicit Reply(Sink sink);

  // True when this call answered the request; false when it had been answered already.
  bool resolve(std::string json);
  bool reject(std::string json);
  bool answered() const;

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    ~State();
    bool answer(bool ok, std::string json);
    std::atomic<bool> done{false};
    Sink sink;
  };
  std::shared_ptr<State> state_;
};

struct CommandRequest {
  std::string name;
  json::Value args;          // always an object (empty when the page sent none)
  std::string window_label;  // the web view the request came from
  Reply reply;
};

}  // namespace brivel::desktop
