// A simulated day of the menu-bar application without a display: the shell it runs on then (the GTK
// shell, no window), its Store and its page's desktop state, and the controller fed one status-check
// result every 8 s of a fast clock, 10,800 in all. Each result carries its own check time, so every
// Snapshot differs, as on a real day. Prints the resident memory after the first hundred checks and
// at the end of each quarter of the day; the goal is a flat line.
// Usage: brivel_menu_bar_day_bench   (on the demo Mac it makes itself; no display is used)
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/desktop_features.h"
#include "app/menu_bar_application.h"
#include "app/page_desktop_state.h"
#include "desktop/app/desktop_app.h"
#include "desktop/store.h"
#include "platform/fake_clock.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"
#include "controller/controller.h"
#include "updates/update_application.h"

namespace {

using namespace brivel;
using namespace std::chrono_literals;

constexpr int kChecks = 24 * 60 * 60 / 8;

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

// Bytes the heap holds for live allocations.
long heap_kib() { return static_cast<long>(mallinfo2().uordblks / 1024); }

class NoReports final : public controller::ReportStore {
 public:
  Result<void> save_last_operation(const settings::OperationReport&) override { return {}; }
};

}  // namespace

int main() {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  sim::SysrootFixture mac;
  if (!sim::make_demo_world(mac.root())) {
    std::fprintf(stderr, "no demo Mac\n");
    return 1;
  }
  updates::UpdateApplication::Parts update_parts;
  update_parts.build_updater = []() -> Result<std::unique_ptr<updates::UpdaterFacility>> {
    return fail("Средство обновления не собрано");
  };
  update_parts.executable_path = []() -> Result<std::filesystem::path> { return fail("нет пути"); };
  desktop::DesktopAppParts parts = app::application_parts(updates::UpdateApplication::make(std::move(update_parts)));
  const std::filesystem::path profile = mac.root() / "Users/anna/Library/Application Support/Pathmere/profile.json";
  parts.profile_path = [profile]() -> Result<std::filesystem::path> { return profile; };
  Result<desktop::AppBuilder> builder = desktop::build_desktop_app(std::move(parts));
  if (!builder) return std::fprintf(stderr, "%s\n", builder.error().chain().c_str()), 1;
  Result<app::ShellBackend> backend = app::build_shell(std::move(*builder));
  if (!backend) return std::fprintf(stderr, "%s\n", backend.error().chain().c_str()), 1;
  desktop::Shell& shell = *backend->shell;

  platform::FakeClock clock;
  NoReports reports;
  app::StoreDesktop desktop(shell, app::page_snapshot_builder(shell));
  controller::Controller controller;
  controller.state.power_state = settings::PowerState::Running;
  controller.state.permission_pending = 0;
  controller.ports.clock = &clock;
  controller.ports.reports = &reports;
  controller.ports.desktop = &desktop;
  controller.ports.log_error = [](std::string_view) {};

  network::NetworkDiagnostics diagnostics;
  diagnostics.anyconnect = "Connected";
  diagnostics.amnezia = "utun4";
  diagnostics.amnezia_observed = true;

  int done = 0;
  long first = 0;
  long first_heap = 0, last = 0, last_heap = 0;
  std::printf("%-34s %11s %14s\n", "after", "RSS", "heap in use");
  // Checks in batches, each batch a task of the loop, so the shell serves what the last one queued.
  std::function<void()> batch = [&] {
    for (int i = 0; i < 100 && done < kChecks; ++i, ++done) {
      clock.advance(8s);
      desktop::runtime::Wake wake;
      controller::handle_controller_event(
          controller, controller::event::CheckResult{diagnostics, std::nullopt, controller.state.generation}, wake);
    }
    if (done == 100) {
      first = rss_kib();
      first_heap = heap_kib();
      std::printf("%-34s %7ld KiB %10ld KiB\n", "100 checks (13 min)", first, first_heap);
    }
    if (done % (kChecks / 4) == 0) {
      std::printf("%-34s %7ld KiB %10ld KiB\n",
                  (std::to_string(done) + " checks (" + std::to_string(done / 450) + " h)").c_str(), rss_kib(),
                  heap_kib());
    }
    if (done >= kChecks) {
      last = rss_kib();
      last_heap = heap_kib();
      shell.request_exit(0);
      return;
    }
    (void)shell.proxy()->post(batch);
  };
  const int code = shell.run([&](desktop::Shell&, desktop::RunEvent& event) {
    if (event.kind == desktop::RunEvent::Kind::Ready) (void)shell.proxy()->post(batch);
  });
  std::printf("growth over the day after the first 100 checks: RSS %+ld KiB, heap in use %+ld KiB "
              "(goal: flat, within 1024 KiB)\n",
              last - first, last_heap - first_heap);
  return code;
}
