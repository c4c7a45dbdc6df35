// The steady state of the routing daemon: what one evaluation pass costs, every few seconds, while
// nothing changes. Over a throw-away simulated Mac in the demo's world (AmneziaWG tunnel and the Cisco
// service up, a few direct rules, the stand-in engine and the DNS guard on their fixed ports in a
// private network namespace) it runs
// passes 3 s apart on the pass's clock and prints, per pass, the programs started and the CPU time
// spent in this process (user + system, children excluded). Root only.
// Usage: build/release/bench/brivel_evaluation_pass_bench [passes]   (default 40)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "domain_routing/dns_guard/dns_test_client.h"
#include "domain_routing/engine/engine_supervisor.h"
#include "domain_routing/pass/evaluation_pass.h"
#include "domain_routing/routing_folder.h"
#include "platform/test_sysroot.h"
#include "profiles/profile_store.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"

using namespace brivel;
using namespace std::chrono_literals;

namespace {

double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::string call_text(const sim::Call& call) {
  std::string text = call.program;
  for (const std::string& arg : call.args) text += " " + arg;
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root (a private network namespace for the fixed ports)\n");
    return 1;
  }
  if (!dns_guard::testing::enter_private_network()) {
    std::fprintf(stderr, "cannot enter a private network namespace: %s\n", std::strerror(errno));
    return 1;
  }
  sim::SysrootFixture mac;
  if (Result<void> world = sim::make_demo_world(mac.root()); !world) {
    std::fprintf(stderr, "cannot make the demo world: %s\n", world.error().chain().c_str());
    return 1;
  }
  mac.start_amnezia_socket(sim::kAmneziaInterface);
  std::filesystem::create_directories(domain_routing::routing_file_on_disk("."));
  platform::place_build_program(BRIVEL_ENGINE_PROGRAM,
                                domain_routing::routing_file_on_disk(domain_routing::engine::kEngineProgramFile));
  const std::filesystem::path data = *profiles::locate_user_data_dir(::getuid());
  std::filesystem::create_directories(data);
  std::ofstream(data / "direct-rules.json")
      << R"({"zones":["example.org","shop.example"],"sites":["news.example.net"],"ips":[]})";

  domain_routing::pass::RoutingServiceState state;
  domain_routing::pass::PassClock now{0};
  int warm = 0;
  for (; warm < 10; ++warm, now += 3s) {
    Result<std::string> result = domain_routing::pass::evaluate_routing(state, ::getuid(), now);
    if (result && warm > 0) break;
    if (!result) std::printf("warm-up pass %d: %s\n", warm, result.error().chain().c_str());
  }
  now += 3s;

  std::map<std::string, int> programs;
  std::size_t total_calls = 0;
  std::size_t max_calls = 0;
  double total_cpu = 0;
  double max_cpu = 0;
  int failed = 0;
  for (int i = 0; i < passes; ++i, now += 3s) {
    mac.clear_calls();
    const double before = cpu_ms();
    Result<std::string> result = domain_routing::pass::evaluate_routing(state, ::getuid(), now);
    const double spent = cpu_ms() - before;
    if (!result) {
      ++failed;
      std::printf("pass %d failed: %s\n", i, result.error().chain().c_str());
    }
    const std::vector<sim::Call> calls = mac.world().calls;
    for (const sim::Call& call : calls) ++programs[call_text(call)];
    total_calls += calls.size();
    max_calls = std::max(max_calls, calls.size());
    total_cpu += spent;
    max_cpu = std::max(max_cpu, spent);
  }
  std::printf("\nSteady passes of the demo world (tunnel and Cisco up, direct rules), 3 s apart on the pass clock: %d passes (%d failed)\n\n", passes, failed);
  std::printf("programs started per pass: %.1f on average, %zu at most\n", double(total_calls) / passes, max_calls);
  std::printf("CPU in this process per pass: %.2f ms on average, %.2f ms at most (goal: at most 20 ms)\n\n",
              total_cpu / passes, max_cpu);
  std::printf("%-8s  %s\n", "per pass", "program run");
  for (const auto& [text, count] : programs) std::printf("%8.2f  %s\n", double(count) / passes, text.c_str());
  return failed == 0 ? 0 : 1;
}
