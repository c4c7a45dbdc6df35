#!/bin/sh
# Plants five leak faults in a scratch copy of the committed tree, one at a time, and runs the leak
# matrix on each: every one must fail it with a cell named. The copy is a detached git worktree under
# /tmp (never this tree); its debug build is kept there between runs. Root, as the matrix.
#   tests/e2e/plant_leak_faults.sh [scratch directory, default /tmp/brivel-planted-faults]
# PLANT_ONLY=<parts of faults' names, comma-separated> runs only the faults so named. Not part of
# CI: a proof run; each fault takes a rebuild of one file and a whole matrix run (minutes when busy).
set -eu
source=$(cd "$(dirname "$0")/../.." && pwd)
scratch=${1:-/tmp/brivel-planted-faults}
log_dir=$scratch/plant-logs
. "$source/tests/e2e/plant_common.sh"

run_one() {
  name=$1
  chosen "$name" || return 0
  git -C "$scratch" checkout --quiet -- .
  shift
  plant "$@"
  if ! build brivel_leak_matrix_tests brivel-sim; then
    echo "== $name: BUILD FAILED (see $log_dir/build.log)"
    return
  fi
  log="$log_dir/$(printf '%s' "$name" | tr -c 'A-Za-z0-9.-' '_').log"
  if (cd "$scratch/build/debug" && BRIVEL_SOURCE_DIR="$scratch" ./tests/e2e/brivel_leak_matrix_tests >"$log" 2>&1); then
    echo "== $name: PASSED (the fault went unseen)"
  else
    echo "== $name: failed; cells named:"
    grep -aE '^(LEAK|.* × .*(A|AAAA/HTTPS)$)' "$log" | sort | uniq | head -6 | sed 's/^/   /'
  fi
}

run_one "corporate DNS bound to Wi-Fi" src/domain_routing/engine/engine_config.cpp \
  '{"server", corporate_server},
                              {"bind_interface", corporate_interface}}));' \
  '{"server", corporate_server},
                              {"bind_interface", physical_interface}}));'

run_one "direct-zone route rule before the corporate rule" src/domain_routing/engine/engine_config.cpp \
  '  if (matcher) {
    route_rules.push_back(has_corporate_dns ? with(*matcher, {{"action", "route"}, {"outbound", "corporate"}})
                                            : with(*matcher, {{"action", "reject"}}));
  }
  route_rules.push_back(
      object({{"domain_suffix", strings(direct_suffixes)}, {"action", "route"}, {"outbound", "direct"}}));' \
  '  route_rules.push_back(
      object({{"domain_suffix", strings(direct_suffixes)}, {"action", "route"}, {"outbound", "direct"}}));
  if (matcher) {
    route_rules.push_back(has_corporate_dns ? with(*matcher, {{"action", "route"}, {"outbound", "corporate"}})
                                            : with(*matcher, {{"action", "reject"}}));
  }'

run_one "empty IPv6 answer rule dropped" src/domain_routing/engine/engine_config.cpp \
  '  dns_rules.push_back(std::move(empty_answer_rule));' \
  ''

run_one "direct sites without resolver files" src/domain_routing/pass/evaluation_pass.cpp \
  '    case RoutingMode::Together:
      return collect_routed_zones(rules);' \
  '    case RoutingMode::Together: {
      std::set<std::string> zones = collect_routed_zones(rules);
      for (const std::string& site : rules.direct.sites) zones.erase(site);
      return zones;
    }'

run_one "guard forwarding to the wrong port" src/domain_routing/dns_guard/dns_guard.cpp \
  'loop.upstream = loopback(options.upstream);' \
  'loop.upstream = loopback(static_cast<std::uint16_t>(options.upstream + 1));'

git -C "$scratch" checkout --quiet -- .
