#!/bin/sh
# Plants, one at a time, each fault that the crash-safety and route(8) mends guard against, in a
# scratch copy of the committed tree, and runs the tests that cover it: every one must fail, and the
# script prints which tests failed and the first failure's message. The copy is a detached git
# worktree under /tmp (never this tree, shared with plant_leak_faults.sh); its debug build is kept
# there between runs. Root, as the tests that fork and kill.
#   tests/e2e/plant_crash_faults.sh [scratch directory, default /tmp/brivel-planted-faults]
# PLANT_ONLY=<parts of faults' names, comma-separated> runs only the faults so named. Not part of
# CI: a proof run of many rebuilds (a file and a few test programs each), most of an hour when busy.
set -eu
source=$(cd "$(dirname "$0")/../.." && pwd)
scratch=${1:-/tmp/brivel-planted-faults}
log_dir=$scratch/plant-logs
. "$source/tests/e2e/plant_common.sh"

# run_one NAME "TEST..." FILE OLD NEW: TEST is PROGRAM:FILTER, PROGRAM a target of the debug build.
run_one() {
  name=$1
  tests=$2
  shift 2
  chosen "$name" || return 0
  git -C "$scratch" checkout --quiet -- .
  plant "$@"
  targets=$(for t in $tests; do echo "${t%%:*}"; done | sort -u)
  # shellcheck disable=SC2086
  if ! build $targets; then
    echo "== $name: BUILD FAILED (see $log_dir/build.log)"
    return 0
  fi
  log="$log_dir/$(printf '%s' "$name" | tr -c 'A-Za-z0-9.-' '_').log"
  : >"$log"
  failed=0
  for t in $tests; do
    program=$(find "$scratch/build/debug" -type f -name "${t%%:*}" -perm -u+x | head -1)
    if ! (cd "$scratch/build/debug" && BRIVEL_SOURCE_DIR="$scratch" "$program" --gtest_filter="${t#*:}" >>"$log" 2>&1); then
      failed=1
    fi
  done
  if [ "$failed" = 0 ]; then
    echo "== $name: PASSED (the fault went unseen)"
    return 0
  fi
  echo "== $name: failed:"
  grep -aE '^\[  FAILED  \] [A-Za-z/]+\.[A-Za-z/0-9]+' "$log" | grep -v ' listed below' | sed 's/ (.*//; s/^\[  FAILED  \]/   test/' | sort -u | head -6
  # The first failure's message: the lines after "Failure" up to the next test line.
  awk '/: Failure$/ { if (on) exit; on = 1; next } on && (/^\[/ || n >= 5) { exit } on { print "   | " $0; n++ }' "$log"
}

# 1. route(8) exits 0 when the kernel refuses: only its text tells.
run_one "route judged by its exit status alone" \
  "brivel_network_tests:RunRoute.* brivel_transaction_tests:HostRoutesTest.* brivel_domain_routing_service_tests:DirectHostRoutesTest.*:VirtualGuardTest.* brivel_switch_recovery_tests:*RouteThatExistsButIsNotOurs*" \
  src/network/route_command.cpp \
  'bool route_refused(const control::ToolOutput& output) {
  if (!output.success()) return true;' \
  'bool route_refused(const control::ToolOutput& output) {
  if (output.success()) return false;'

run_one "switch host routes judged by exit status" \
  "brivel_transaction_tests:HostRoutesTest.* brivel_switch_recovery_tests:*RouteThatExistsButIsNotOurs*" \
  src/transaction/host_routes.cpp \
  'Result<std::string> output = network::run_route(args);' \
  'Result<std::string> output = control::run_tool_text(tools::kRoute, args);'

run_one "direct host route add judged by exit status" \
  "brivel_domain_routing_service_tests:DirectHostRoutesTest.*" \
  src/domain_routing/service/direct_host_routes.cpp \
  'network::run_route({"-n", "add", "-host", address, entry.gateway});' \
  'control::run_tool_text(tools::kRoute, {"-n", "add", "-host", address, entry.gateway});'

run_one "direct host route delete judged by exit status" \
  "brivel_domain_routing_service_tests:DirectHostRoutesTest.*" \
  src/domain_routing/service/direct_host_routes.cpp \
  'network::run_route({"-n", "delete", "-host", address, entry->second.gateway});' \
  'control::run_tool_text(tools::kRoute, {"-n", "delete", "-host", address, entry->second.gateway});'

run_one "scoped default delete judged by exit status" \
  "brivel_domain_routing_service_tests:DirectHostRoutesTest.*" \
  src/domain_routing/service/scoped_default_routes.cpp \
  'Result<std::string> deleted = network::run_route(' \
  'Result<std::string> deleted = control::run_tool_text(tools::kRoute, '

run_one "guard route delete judged by exit status" \
  "brivel_domain_routing_service_tests:VirtualGuardTest.*" \
  src/domain_routing/service/virtual_guard.cpp \
  'Result<std::string> deleted = network::run_route(kDeleteArgs);' \
  'Result<std::string> deleted = control::run_tool_text(tools::kRoute, kDeleteArgs);'

run_one "engine scoped default add judged by exit status" \
  "brivel_domain_routing_engine_tests:EngineSupervisorTest.* brivel_engine_scenario_tests:EngineScenario.TheScopedDefault*" \
  src/domain_routing/engine/engine_supervisor.cpp \
  'network::run_route({"-n", "add", "-net", "default", inputs.gateway, "-ifscope", inputs.interface});' \
  'control::run_tool_text(tools::kRoute, {"-n", "add", "-net", "default", inputs.gateway, "-ifscope", inputs.interface});'

run_one "simulated route exits 1 on a refusal" \
  "brivel_sim_tests:RouteChangeTest.*" \
  sim/route_change.cpp \
  'fmt::format("route: writing to routing socket: {}\n", reason),
               0, std::nullopt};' \
  'fmt::format("route: writing to routing socket: {}\n", reason),
               1, std::nullopt};'

run_one "simulated route get exits 1 for no route" \
  "brivel_sim_tests:FakeProgramsTest.*" \
  sim/programs.cpp \
  'std::string(formats::kRouteNotInTable), 0, std::nullopt};' \
  'std::string(formats::kRouteNotInTable), 1, std::nullopt};'

run_one "route-table double exits 1 on a refusal" \
  "brivel_domain_routing_service_tests:DirectHostRoutesTest.*:VirtualGuardTest.*:FakeRouteTable*" \
  src/domain_routing/service/fake_route_table.h \
  'return control::FakeToolRunner::exited(
        0, fmt::format("{} {} {}: gateway {}: {}\n"' \
  'return control::FakeToolRunner::exited(
        1, fmt::format("{} {} {}: gateway {}: {}\n"'

run_one "engine's own host route counted as a conflict" \
  "brivel_domain_routing_service_tests:DirectHostRoutesTest.* brivel_domain_routing_pass_engine_scenarios:TunnelPassScenario.DirectAddress*" \
  src/domain_routing/service/direct_host_routes.cpp \
  '    if (is_engine_host_route(*current, address)) continue;
' \
  ''

run_one "stand-in engine skips a taken prefix" \
  "brivel_domain_routing_pass_engine_scenarios:TunnelPassScenario.DirectAddress*" \
  sim/engine/main.cpp \
  '            replaced.push_back(*other);
            w.routes.erase(other);' \
  '            continue;'

# 2. The rollback writes its journal before it replaces /etc/hosts. The replays take minutes per
# share, and on a loaded machine the rollback's own 10 s deadline runs out even unplanted: run these
# two when the machine is quiet.
run_one "rollback replaces the hosts file before its journal" \
  "brivel_switch_recovery_tests:Shares/RecoveryKillTest.*" \
  src/transaction/rollback.cpp \
  '  journal.hosts_pending_before = *current;
  journal.hosts_before = *restored;
  journal.hosts_after = *restored;
  if (Result<void> written = write_journal(folder, journal); !written) return written;
  // Replaced even when unchanged: the rename is what proves the file is still ours to write.
  if (Result<void> replaced = replace_etc_hosts(*current, *restored); !replaced) return replaced;
  journal.hosts_pending_before.reset();' \
  '  if (Result<void> replaced = replace_etc_hosts(*current, *restored); !replaced) return replaced;
  journal.hosts_pending_before.reset();
  journal.hosts_before = *restored;
  journal.hosts_after = *restored;'

# 3. Leftovers of a kill.
run_one "own pid's stale hosts temporary kept" \
  "brivel_transaction_tests:HostsFileTest.*" \
  src/transaction/hosts_file.cpp \
  '  if (Result<void> stale = platform::remove_file(temporary); !stale && !stale.error().is_not_found()) return stale;
' \
  ''

run_one "dead writers' hosts temporaries not swept at recovery" \
  "brivel_switch_recovery_tests:Shares/RecoveryKillTest.*" \
  src/transaction/rollback.cpp \
  '  if (Result<void> swept = remove_stale_hosts_temporaries(); !swept) return swept;
' \
  ''

run_one "resolver temporaries not swept at apply" \
  "brivel_domain_routing_service_tests:ResolverFilesTest.*" \
  src/domain_routing/service/resolver_files.cpp \
  '  if (Result<void> swept = sweep_resolver_temporaries(); !swept) return fail(swept.error());
' \
  ''

run_one "resolver temporaries not swept at removal" \
  "brivel_domain_routing_service_tests:ResolverFilesTest.*" \
  src/domain_routing/service/resolver_files.cpp \
  '  if (Result<void> swept = sweep_resolver_temporaries(); !swept) return swept;
' \
  ''

# 4. Other faults.
run_one "zone length not capped where rules are built" \
  "brivel_domain_routing_tests:NormalizeDomains.*" \
  src/domain_routing/routing_rules.cpp \
  'if (ascii && !ascii->empty() && ascii->size() <= kMaxZoneBytes && valid_zone_name(*ascii)) {' \
  'if (ascii && !ascii->empty() && valid_zone_name(*ascii)) {'

run_one "zone length not capped at the resolver files" \
  "brivel_domain_routing_service_tests:ResolverFilesTest.*" \
  src/domain_routing/service/resolver_files.cpp \
  '    if (zone.size() > kMaxZoneBytes) {' \
  '    if (false) {'

run_one "CRLF hosts lines lose their CR" \
  "brivel_transaction_tests:StripManagedNames.*:MergeHostsWithDiff3.*:HostsFileTest.*" \
  src/transaction/hosts_text.cpp \
  '        ending = "\r\n";' \
  '        ending = "\n";'

run_one "managed lines left in before diff3" \
  "brivel_transaction_tests:MergeHostsWithDiff3.*:HostsFileTest.*" \
  src/transaction/hosts_file.cpp \
  '  if (std::optional<std::pair<std::string, std::string>> reduced = take_out_managed_lines(current, applied, original)) {' \
  '  if (std::optional<std::pair<std::string, std::string>> reduced = std::nullopt) {'

run_one "folder events not settled" \
  "brivel_routing_daemon_tests:DaemonLoop.*" \
  src/domain_routing/service/daemon.cpp \
  '      settle(watch.stop_fd);
      // What came during the settle' \
  '      // What came during the settle'

run_one "every entry of the user's folder wakes a pass" \
  "brivel_routing_daemon_tests:DaemonLoop.*" \
  src/domain_routing/service/daemon.cpp \
  'bool pass_reads(std::string_view name) {
  return ' \
  'bool pass_reads(std::string_view name) {
  return !name.empty() || '

run_one "service.log never cut back" \
  "brivel_routing_daemon_tests:DaemonLoop.*" \
  src/domain_routing/service/daemon.cpp \
  '    if (::ftruncate(STDERR_FILENO, 0) == 0) ::lseek(STDERR_FILENO, 0, SEEK_SET);
' \
  ''

run_one "operation.lock with a non-UTF-8 byte blocks" \
  "brivel_transaction_tests:OperationLockTest.*" \
  src/transaction/operation_lock.cpp \
  'if (!text::is_valid_utf8(recorded)) recorded.clear();' \
  'if (!text::is_valid_utf8(recorded)) return fail(Error::system(EILSEQ));'

run_one "the stop publishes no outcome of its own" \
  "brivel_routing_daemon_tests:DaemonLoop.* brivel_routing_daemon_e2e_tests:RoutingDaemonE2e.BootoutDuringASlowPass*" \
  src/domain_routing/service/daemon.cpp \
  '    if (Result<void> written = platform::write_file_atomically(routing_file_on_disk(kStatusFile),' \
  '    if (Result<void> written = platform::write_file_atomically(routing_file_on_disk("status.unused"),'

git -C "$scratch" checkout --quiet -- .
