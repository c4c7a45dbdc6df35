// The application side of the helper scenarios, run by the tests as an ordinary user. It is also
// its own helper: run_privileged_helper starts this executable as root, which then enters the
// ordinary helper dispatch with one extra mode, "e2e-wait", that holds until it is cancelled.
//
//   helper_e2e_client run MODE [--cancel-after MS] [--cancel-when-waiting] [--intrude] [--profile JSON]
//   helper_e2e_client switch on|reset [--cancel-after-wake N MS]
//
// prints key=value lines: outcome (ok or error), text (line feeds as \n), cancel_to_end_ms when it
// cancelled, intruder (what a second connection of this user saw, "<bytes>|<ending>") and
// intruder_closed_first (1 when that connection was closed before the run ended). "switch" runs the
// joint-mode switch worker with the profile of the user's data folder and prints its events:
// progress (the titles, joined by " | "), event (SwitchFinished ok or failed), text and probe (0
// or 1); --cancel-after-wake cancels the switch MS milliseconds after its N-th post.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/menu_bar_application.h"
#include "config/config.h"
#include "control/operation_context.h"
#include "operation/channel_test_support.h"
#include "operation/helper_side.h"
#include "operation/privileged_helper.h"
#include "platform/system_path.h"
#include "controller/workers/capturing_channel.h"
#include "controller/workers/mode_switch.h"

namespace {

using namespace brivel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Where the waiting mode shows that it runs (inside the simulated Mac, so tests never collide).
std::filesystem::path waiting_marker() { return platform::sysroot() / "helper-waiting"; }

Result<void> wait_until_cancelled(const operation::HelperInvocation&) {
  operation::write_helper_output("Жду отмены\n");
  if (FILE* marker = std::fopen(waiting_marker().c_str(), "we")) std::fclose(marker);
  for (;;) {
    if (Result<void> slept = control::sleep_cancellable(50ms); !slept) return slept;
  }
}

std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

// The private folders of this user under /tmp.
std::set<std::string> own_private_folders() {
  std::set<std::string> found;
  DIR* tmp = opendir("/tmp");
  if (tmp == nullptr) return found;
  while (dirent* entry = readdir(tmp)) {
    const std::string name = entry->d_name;
    if (name.size() != 13 || !name.starts_with("brivel-")) continue;
    struct stat info {};
    const std::string path = "/tmp/" + name;
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid()) found.insert(path);
  }
  closedir(tmp);
  return found;
}

// Connects as this same user to the first new private folder's socket, before the helper can.
struct Intruder {
  std::string saw;
  Clock::time_point closed_at;
  std::thread thread;

  void start(std::set<std::string> before, const std::atomic<bool>& stop) {
    thread = std::thread([this, before = std::move(before), &stop] {
      while (!stop.load()) {
        for (const std::string& folder : own_private_folders()) {
          if (before.contains(folder) || !std::filesystem::exists(folder + "/control")) continue;
          auto child = operation::testing::connect_as(getuid(), folder + "/control", 10'000);
          saw = operation::testing::collect(child);
          closed_at = Clock::now();
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
};

int run_client(const std::vector<std::string>& args) {
  if (args.size() < 2) return 64;
  const std::string mode = args[1];
  std::optional<std::chrono::milliseconds> cancel_after;
  bool cancel_when_waiting = false;
  bool intrude = false;
  std::optional<std::string> profile_json;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--cancel-after" && i + 1 < args.size()) {
      cancel_after = std::chrono::milliseconds(std::stoi(args[++i]));
    } else if (args[i] == "--cancel-when-waiting") {
      cancel_when_waiting = true;
    } else if (args[i] == "--intrude") {
      intrude = true;
    } else if (args[i] == "--profile" && i + 1 < args.size()) {
      profile_json = args[++i];
    } else {
      return 64;
    }
  }

  auto cancel = std::make_shared<control::CancelToken>();
  std::atomic<bool> stop{false};
  std::atomic<long long> cancelled_at{0};
  std::thread canceller;
  if (cancel_after || cancel_when_waiting) {
    canceller = std::thread([&] {
      const Clock::time_point start = Clock::now();
      while (!stop.load()) {
        const bool due = cancel_after ? Clock::now() - start >= *cancel_after : std::filesystem::exists(waiting_marker());
        if (due) {
          cancelled_at = Clock::now().time_since_epoch().count();
          cancel->cancel();
          return;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  Intruder intruder;
  if (intrude) intruder.start(own_private_folders(), stop);

  Result<std::string> result = fail("the profile given does not parse");
  if (profile_json) {
    if (Result<config::Config> profile = config::parse_config_json(*profile_json)) {
      result = operation::run_privileged_helper(mode, *profile, cancel);
    }
  } else {
    const operation::HelperProfile profile{
        R"({"vpn_service":null,"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1","connection_timeout_seconds":180})",
        operation::helper_time_limit(0, 0, 180)};
    result = operation::run_privileged_helper(mode, profile, cancel);
  }
  const Clock::time_point ended = Clock::now();
  stop.store(true);
  if (canceller.joinable()) canceller.join();
  if (intruder.thread.joinable()) intruder.thread.join();

  std::cout << "outcome=" << (result ? "ok" : "error") << '\n';
  std::cout << "text=" << escaped(result ? *result : result.error().chain()) << '\n';
  if (cancelled_at.load() != 0) {
    const auto took = ended - Clock::time_point(Clock::duration(cancelled_at.load()));
    std::cout << "cancel_to_end_ms=" << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << '\n';
  }
  if (intrude) {
    std::cout << "intruder=" << intruder.saw << '\n';
    std::cout << "intruder_closed_first=" << (intruder.closed_at != Clock::time_point{} && intruder.closed_at < ended)
              << '\n';
  }
  return 0;
}

int run_switch(const std::vector<std::string>& args) {
  if (args.size() != 2 && args.size() != 5) return 64;
  const bool reset = args[1] == "reset";
  int cancel_wake = 0;
  std::chrono::milliseconds cancel_delay{0};
  if (args.size() == 5) {
    if (args[2] != "--cancel-after-wake") return 64;
    cancel_wake = std::stoi(args[3]);
    cancel_delay = std::chrono::milliseconds(std::stoi(args[4]));
  }
  auto cancel = std::make_shared<control::CancelToken>();
  controller::workers::CapturingChannel channel(1000);
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    if (cancel_wake == 0) return;
    while (!stop.load() && channel.proxy->wakes() < cancel_wake) std::this_thread::sleep_for(5ms);
    const Clock::time_point due = Clock::now() + cancel_delay;
    while (!stop.load() && Clock::now() < due) std::this_thread::sleep_for(5ms);
    if (!stop.load()) cancel->cancel();
  });
  std::thread(controller::workers::run_mode_switch, *channel.handle, cancel, 1, reset, controller::workers::SwitchTiming{}).join();
  stop.store(true);
  canceller.join();
  std::string titles;
  for (controller::ControllerEvent& event : channel.drain()) {
    if (const auto* progress = std::get_if<controller::event::SwitchProgress>(&event)) {
      titles += (titles.empty() ? "" : " | ") + progress->report.title;
    } else if (const auto* finished = std::get_if<controller::event::SwitchFinished>(&event)) {
      std::cout << "event=SwitchFinished " << (finished->result.failed ? "failed" : "ok") << '\n';
      std::cout << "text=" << escaped(finished->result.text) << '\n';
      std::cout << "probe=" << finished->connectivity.has_value() << '\n';
    }
  }
  std::cout << "progress=" << titles << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "run") return run_client(args);
  if (!args.empty() && args[0] == "switch") return run_switch(args);
  operation::register_helper_mode("e2e-wait", wait_until_cancelled);
  return app::main_entry(argc, argv, &app::run_menu_bar_application);
}
