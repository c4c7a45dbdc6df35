// The application side of the worker scenarios, run by the tests as an ordinary user: it runs one
// worker on its own thread with a capturing controller channel and prints what it posted. It is
// also its own helper: run_privileged_helper starts this executable as root.
//
//   worker_e2e_client run power-on|power-off
//   worker_e2e_client run routing-install|routing-remove MARKER
//
// prints one line per event ("event=PowerFinished ok") and its text ("text=...", line feeds as \n),
// then the routing service's status as the controller reads it after the event ("ready=1",
// "status_version=...", "status_message=...").
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/menu_bar_application.h"
#include "domain_routing/service/routing_status_reader.h"
#include "controller/workers/capturing_channel.h"
#include "controller/workers/operation_workers.h"

namespace {

using namespace brivel;
using namespace brivel::controller;

std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

int run_client(const std::vector<std::string>& args) {
  if (args.size() < 2) return 64;
  const std::string& mode = args[1];
  workers::CapturingChannel channel(1000);
  if (mode == "power-on" || mode == "power-off") {
    std::thread(workers::run_power_change, *channel.handle, mode == "power-on").join();
  } else if ((mode == "routing-install" || mode == "routing-remove") && args.size() == 3) {
    std::thread(workers::run_routing_automation, *channel.handle, mode == "routing-install",
                std::filesystem::path(args[2]))
        .join();
  } else {
    return 64;
  }
  for (const ControllerEvent& event : channel.drain()) {
    std::cout << "event=" << workers::describe(event) << '\n';
    if (const auto* power = std::get_if<event::PowerFinished>(&event)) std::cout << "text=" << escaped(power->text) << '\n';
    if (const auto* routing = std::get_if<event::RoutingFinished>(&event)) {
      std::cout << "text=" << escaped(routing->text) << '\n';
      std::cout << "ip_status=" << static_cast<int>(routing->connectivity.ip_status) << '\n';
    }
  }
  const settings::Status status = domain_routing::service::read_routing_status();
  std::cout << "ready=" << status.ready << '\n'
            << "status_version=" << status.version << '\n'
            << "status_message=" << escaped(status.message) << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "run") return run_client(args);
  return app::main_entry(argc, argv, &app::run_menu_bar_application);
}
