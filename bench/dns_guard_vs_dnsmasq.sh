#!/usr/bin/env bash
# DNS guard against dnsmasq, both forwarding to the same fast loopback responder, measured by dnsperf
# at a few concurrency levels (queries outstanding), with the p99 latency from bench/dns_latency_probe
# at the same levels. Prints QPS, average and p99 latency, the share
# of NXDOMAIN answers (the responder never sends one, so each was made by the forwarder itself) and
# each forwarder's CPU time per query (pinned to one CPU by taskset), then each figure beside its goal.
# Runs as root inside a private network namespace, so the fixed ports 15453/15455 are its own.
# Usage: bench/dns_guard_vs_dnsmasq.sh   (env: LEVELS="4 16 48 96", DURATION=5 seconds per run)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
levels="${LEVELS:-4 16 48 96}"
duration="${DURATION:-5}"

# shellcheck source=bench/dns_bench_common.sh
source "$root/bench/dns_bench_common.sh"
bench_in_private_network "dnsperf dnsmasq taskset" dns_guard_bench_server dns_bench_responder dns_latency_probe -- "$@"
bin="$root/build/release/bench"

guard_port=15453 engine_port=15455 dnsmasq_port=15456
# Each forwarder on a CPU of its own (the same one for both, as they run one after the other), the
# responder, dnsperf and the probe elsewhere, so "CPU per query" is the forwarder's alone.
forwarder_cpu="${FORWARDER_CPU:-2}"
taskset -c 4-5 "$bin/dns_bench_responder" "$engine_port" 2 & pids+=($!)
taskset -c "$forwarder_cpu" "$bin/dns_guard_bench_server" >"$tmp/guard.log" 2>&1 & guard_pid=$!; pids+=($!)
taskset -c "$forwarder_cpu" dnsmasq --no-daemon --conf-file=/dev/null --cache-size=0 --no-resolv --no-hosts \
  --no-negcache --server="127.0.0.1#$engine_port" --listen-address=127.0.0.1 --bind-interfaces \
  --port="$dnsmasq_port" --pid-file="$tmp/dnsmasq.pid" --dhcp-leasefile="$tmp/dnsmasq.leases" --user=root \
  >"$tmp/dnsmasq.log" 2>&1 & dnsmasq_pid=$!; pids+=($!)
sleep 0.5

for i in $(seq 1 10000); do echo "host$i.bench.example A"; done >"$tmp/queries.txt"

# CPU time (user + system, all threads, in clock ticks) a process has used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks_per_second="$(getconf CLK_TCK)"

# One dnsperf run against a forwarder, with its CPU time over the run, then the probe's p99:
#   -> "qps avg_ms nxdomain_percent lost cpu_us_per_query probe_qps p99_ms"
run() {
  local port="$1" level="$2" pid="$3" before after result completed
  before="$(cpu_ticks "$pid")"
  result="$(dnsperf_run "$port" "$level" "$tmp/queries.txt" "$duration")"
  after="$(cpu_ticks "$pid")"
  completed="$(awk '/Queries completed:/ {print $3}' "$tmp/dnsperf.out")"
  echo "$result $(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="$completed" \
    'BEGIN {printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0)}') $(probe_run "$port" "$level" "$duration")"
}

printf '\nDNS guard (127.0.0.1:%s) vs dnsmasq (127.0.0.1:%s), both forwarding to 127.0.0.1:%s; %ss per run\n' \
  "$guard_port" "$dnsmasq_port" "$engine_port" "$duration"
printf 'each forwarder pinned to CPU %s; load average: %s\n\n' "$forwarder_cpu" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-11s | %10s %10s %6s | %9s %9s | %9s %9s | %8s %8s | %6s %6s | %8s %8s | %10s %10s\n' \
  outstanding "guard QPS" "dnsmasq" ratio "avg ms" dnsmasq "p99 ms" dnsmasq "NX %" dnsmasq lost dnsmasq \
  "CPU us/q" dnsmasq "probe QPS" dnsmasq
verdicts=()
worst_cpu=0 p99_ok=yes nx_below_limit=0
for level in $levels; do
  read -r g_qps g_avg g_nx g_lost g_cpu g_pqps g_p99 < <(run "$guard_port" "$level" "$guard_pid")
  read -r d_qps d_avg d_nx d_lost d_cpu d_pqps d_p99 < <(run "$dnsmasq_port" "$level" "$dnsmasq_pid")
  ratio="$(awk -v a="$g_qps" -v b="$d_qps" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
  printf '%-11s | %10.0f %10.0f %6s | %9s %9s | %9s %9s | %8s %8s | %6s %6s | %8s %8s | %10s %10s\n' \
    "$level" "$g_qps" "$d_qps" "$ratio" "$g_avg" "$d_avg" "$g_p99" "$d_p99" "$g_nx" "$d_nx" "$g_lost" "$d_lost" \
    "$g_cpu" "$d_cpu" "$g_pqps" "$d_pqps"
  [[ "$level" -eq 48 ]] && verdicts+=("QPS at 48 outstanding: ${ratio}x dnsmasq's (goal: at least 3x)")
  awk -v a="$g_p99" -v b="$d_p99" 'BEGIN {exit !(a + 0 > b + 0)}' && p99_ok="no (at $level)"
  # dnsperf's 48 and fewer never reach the guard's limit of 64 in flight.
  [[ "$level" -le 48 ]] && nx_below_limit="$(awk -v a="$nx_below_limit" -v b="$g_nx" 'BEGIN {print (b > a ? b : a)}')"
  if [[ "$level" -eq 16 || "$level" -eq 48 ]]; then
    worst_cpu="$(awk -v a="$worst_cpu" -v b="$g_cpu" 'BEGIN {print (b > a ? b : a)}')"
  fi
done
echo
echo "QPS, avg ms, NX %, lost, CPU: dnsperf; p99 ms and probe QPS: bench/dns_latency_probe at the same level."
echo "At 4 outstanding dnsperf's own sender sets its pace for a fast server (see probe QPS)."
echo "NX %: NXDOMAIN answers made by the forwarder itself (the responder never sends NXDOMAIN)."
echo "CPU us/q: the forwarder's CPU time (all threads, user + system) over the run per completed query."
echo
echo "Goals:"
echo "  CPU per forwarded UDP query: at most ${worst_cpu} us at 16 and 48 outstanding (goal: at most 15 us)"
for verdict in "${verdicts[@]}"; do echo "  $verdict"; done
echo "  p99 not above dnsmasq's at any level: $p99_ok"
echo "  guard NXDOMAIN below the limit (48 outstanding or fewer): ${nx_below_limit} % (goal: 0)"
