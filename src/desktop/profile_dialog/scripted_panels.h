#pragma once
// ScriptedPanels: the file panels of a test. Each show() records the request and answers with the
// next scripted outcome on a thread of its own, as a sheet answers later from the main loop; an
// unscripted show drops its reply unanswered. Not thread-safe beyond that one answer.
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "desktop/profile_dialog/profile_panel.h"

namespace brivel::desktop {

class ScriptedPanels final : public ProfilePanels {
 public:
  ~ScriptedPanels() override {
    for (std::thread& answer : answers_) answer.join();
  }
  void script(PanelOutcome outcome) { outcomes_.push_back(std::move(outcome)); }

  void show(const PanelRequest& request, PanelReply reply) override {
    requests.push_back(request);
    if (outcomes_.empty()) return;
    answers_.emplace_back([reply = std::move(reply), outcome = std::move(outcomes_.front())]() mutable {
      reply.send(std::move(outcome));
    });
    outcomes_.pop_front();
  }

  // The shell's run-on-main request: runs the closure at once.
  RunOnMain run_on_main() {
    return [](std::function<void()> task) -> Result<void> {
      task();
      return {};
    };
  }

  std::vector<PanelRequest> requests;

 private:
  std::deque<PanelOutcome> outcomes_;
  std::vector<std::thread> answers_;
};

}  // namespace brivel::desktop
