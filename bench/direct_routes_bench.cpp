// One steady-state pass of the direct host routes: N addresses already pinned and journaled, the
// route table read, the service's own rows hidden, every entry confirmed. No route program runs;
// the table comes from an in-memory double, so the figure is the service's own parsing cost.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <set>

#include "control/tool_runner.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/service/direct_host_routes.h"
#include "domain_routing/service/fake_route_table.h"
#include "platform/test_sysroot.h"

namespace {

using namespace brivel;
using brivel::domain_routing::service::FakeRouteTable;

void BM_SyncDirectHostRoutesSteadyState(benchmark::State& state) {
  platform::TestSysroot root;
  std::filesystem::create_directories(root.path(domain_routing::kRoutingFolder));
  FakeRouteTable mac;
  mac.rows = FakeRouteTable::wifi_with_tunnel();
  control::ScopedToolRunner runner(mac);
  std::set<settings::Ipv4Address> wanted;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    wanted.insert(settings::Ipv4Address(0xCB000000u + static_cast<std::uint32_t>(i) * 7));  // 203.0.0.0 upwards
  }
  if (!domain_routing::service::sync_direct_host_routes(wanted, "192.168.1.1", "en0", "utun4")) {
    state.SkipWithError("the first sync failed");
    return;
  }
  for (auto _ : state) {
    mac.calls.clear();
    bool ok = domain_routing::service::sync_direct_host_routes(wanted, "192.168.1.1", "en0", "utun4").has_value();
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SyncDirectHostRoutesSteadyState)->Arg(16)->Arg(256)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
