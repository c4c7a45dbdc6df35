#!/usr/bin/env bash
# DNS guard against dnsmasq, both forwarding to the same fast loopback responder, measured by dnsperf
# at a few concurrency levels (queries outstanding). Prints QPS, average and p99 latency, and the share
# of NXDOMAIN answers (the responder never sends one, so each was made by the forwarder itself).
# Runs as root inside a private network namespace, so the fixed ports 15453/15455 are its own.
# Usage: bench/dns_guard_vs_dnsmasq.sh   (env: LEVELS="4 16 48 96", DURATION=5 seconds per run)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
levels="${LEVELS:-4 16 48 96}"
duration="${DURATION:-5}"

if [[ "${BRIVEL_BENCH_NETNS:-}" != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "needs root for a private network namespace (unshare -n)" >&2; exit 1; }
  for tool in dnsperf dnsmasq unshare ip; do
    command -v "$tool" >/dev/null || { echo "missing $tool (see scripts/apt-packages.txt)" >&2; exit 1; }
  done
  bin="$root/build/release/bench"
  (cd "$root" && cmake --preset release >/dev/null &&
    cmake --build --preset release -j3 --target dns_guard_bench_server dns_bench_responder \
      dns_bench_thread_cost >/dev/null)
  exec unshare -n env BRIVEL_BENCH_NETNS=1 "$0" "$@"
fi

ip link set lo up
bin="$root/build/release/bench"
tmp="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

guard_port=15453 engine_port=15455 dnsmasq_port=15456
"$bin/dns_bench_responder" "$engine_port" 2 & pids+=($!)
"$bin/dns_guard_bench_server" >"$tmp/guard.log" 2>&1 & pids+=($!)
dnsmasq --no-daemon --conf-file=/dev/null --cache-size=0 --no-resolv --no-hosts --no-negcache \
  --server="127.0.0.1#$engine_port" --listen-address=127.0.0.1 --bind-interfaces --port="$dnsmasq_port" \
  --pid-file="$tmp/dnsmasq.pid" --dhcp-leasefile="$tmp/dnsmasq.leases" --user=root \
  >"$tmp/dnsmasq.log" 2>&1 & pids+=($!)
sleep 0.5

for i in $(seq 1 10000); do echo "host$i.bench.example A"; done >"$tmp/queries.txt"

# shellcheck source=bench/dnsperf_run.sh
source "$root/bench/dnsperf_run.sh"
run() { dnsperf_run "$1" "$2" "$tmp/queries.txt" "$duration" "$tmp/dnsperf.out"; }

printf '\nDNS guard (127.0.0.1:%s) vs dnsmasq (127.0.0.1:%s), both forwarding to 127.0.0.1:%s; %ss per run\n\n' \
  "$guard_port" "$dnsmasq_port" "$engine_port" "$duration"
printf '%-11s | %10s %10s %6s | %9s %9s | %9s %9s | %8s %8s | %6s %6s\n' \
  outstanding "guard QPS" "dnsmasq" ratio "avg ms" dnsmasq "p99 ms" dnsmasq "NX %" dnsmasq lost dnsmasq
for level in $levels; do
  read -r g_qps g_avg g_p99 g_nx g_lost < <(run "$guard_port" "$level")
  read -r d_qps d_avg d_p99 d_nx d_lost < <(run "$dnsmasq_port" "$level")
  ratio="$(awk -v a="$g_qps" -v b="$d_qps" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
  printf '%-11s | %10.0f %10.0f %6s | %9s %9s | %9s %9s | %8s %8s | %6s %6s\n' \
    "$level" "$g_qps" "$d_qps" "$ratio" "$g_avg" "$d_avg" "$g_p99" "$d_p99" "$g_nx" "$d_nx" "$g_lost" "$d_lost"
done
echo
echo "NX %: NXDOMAIN answers made by the forwarder itself (the responder never sends NXDOMAIN)."
echo "Starting one worker thread, which the guard pays once per pooled worker rather than per query, costs here:"
"$bin/dns_bench_thread_cost"
