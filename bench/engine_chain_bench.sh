#!/usr/bin/env bash
# The real DNS path of the engine modes: queries per second and latency through the DNS guard in front
# of the stand-in engine (127.0.0.1:15453 -> 15455) against the stand-in engine alone (15455), measured
# by dnsperf (p99: bench/dns_latency_probe) at 16 and 48 queries outstanding, so the guard's cost is a
# figure. The names lie in a public zone, so the engine answers each with a fake address. Runs as root in a private network
# namespace (the fixed ports are its own) over a throw-away simulated Mac.
# Usage: bench/engine_chain_bench.sh   (env: LEVELS="16 48", DURATION=5 seconds per run)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
levels="${LEVELS:-16 48}"
duration="${DURATION:-5}"

# shellcheck source=bench/dns_bench_common.sh
source "$root/bench/dns_bench_common.sh"
bench_in_private_network "dnsperf taskset" dns_guard_bench_server dns_latency_probe brivel-engine -- "$@"
bin="$root/build/release"

# A simulated Mac of its own; the configuration is one the routing service writes.
export BRIVEL_SYSROOT="$tmp/mac"
"$bin/sim/brivel-sim" install "$BRIVEL_SYSROOT" >/dev/null
mkdir -p "$BRIVEL_SYSROOT/etc"
cp "$root/src/domain_routing/engine/testdata/corporate_without_dns.json" "$BRIVEL_SYSROOT/etc/engine.json"
"$bin/sim/brivel-engine" run -c /etc/engine.json 2>"$tmp/engine.log" & pids+=($!)
"$bin/bench/dns_guard_bench_server" >"$tmp/guard.log" 2>&1 & pids+=($!)
for _ in $(seq 1 50); do
  grep -q "sing-box started" "$tmp/engine.log" 2>/dev/null && grep -q "DNS guard on" "$tmp/guard.log" && break
  sleep 0.1
done

for i in $(seq 1 10000); do echo "host$i.bench.ru A"; done >"$tmp/queries.txt"
run() { echo "$(dnsperf_run "$1" "$2" "$tmp/queries.txt" "$duration") $(probe_run "$1" "$2" "$duration" | cut -d" " -f2)"; }

printf '\nGuard + stand-in engine (127.0.0.1:15453 -> 15455) vs the stand-in engine alone (15455); %ss per run\n\n' "$duration"
printf '%-11s | %10s %10s %6s | %9s %9s | %9s %9s | %8s %8s\n' \
  outstanding "chain QPS" "engine" ratio "avg ms" engine "p99 ms" engine "lost" engine
for level in $levels; do
  read -r c_qps c_avg _ c_lost c_p99 < <(run 15453 "$level")
  read -r e_qps e_avg _ e_lost e_p99 < <(run 15455 "$level")
  ratio="$(awk -v a="$c_qps" -v b="$e_qps" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
  printf '%-11s | %10.0f %10.0f %6s | %9s %9s | %9s %9s | %8s %8s\n' \
    "$level" "$c_qps" "$e_qps" "$ratio" "$c_avg" "$e_avg" "$c_p99" "$e_p99" "$c_lost" "$e_lost"
done
echo
echo "Answers checked: $(dig @127.0.0.1 -p 15453 host1.bench.ru A +short) through the guard."
