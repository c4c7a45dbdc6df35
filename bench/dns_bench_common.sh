# Shared by the DNS benchmark scripts (sourced, not run). Expects `root` (the source folder) and, for
# dnsperf_run, `tmp`.

# Outside the private network: checks root and the tools, builds the release targets, and runs the
# calling script again inside `unshare -n`. Inside: brings loopback up, makes `tmp` and cleans it
# and every pid in `pids` at exit.
# bench_in_private_network "TOOLS" TARGETS... (then the script's own arguments after --)
bench_in_private_network() {
  local tools="$1"
  shift
  local targets=()
  while [[ $# -gt 0 && "$1" != -- ]]; do targets+=("$1"); shift; done
  [[ $# -gt 0 ]] && shift
  if [[ "${BRIVEL_BENCH_NETNS:-}" != 1 ]]; then
    [[ $(id -u) -eq 0 ]] || { echo "needs root for a private network namespace (unshare -n)" >&2; exit 1; }
    for tool in $tools unshare ip; do
      command -v "$tool" >/dev/null || { echo "missing $tool (see scripts/apt-packages.txt)" >&2; exit 1; }
    done
    (cd "$root" && cmake --preset release >/dev/null &&
      cmake --build --preset release -j3 --target "${targets[@]}" >/dev/null)
    exec unshare -n env BRIVEL_BENCH_NETNS=1 "$0" "$@"
  fi
  ip link set lo up
  tmp="$(mktemp -d)"
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}

# One dnsperf run: dnsperf_run SERVER_PORT OUTSTANDING QUERY_FILE DURATION
#   -> "qps avg_ms nxdomain_percent lost"
# Without -v: dnsperf's verbose mode stalls its own sender whenever answers come back in a burst (the
# sender waits for a count the receiver updates only after printing), so it measured dnsperf itself.
dnsperf_run() {
  local port="$1" level="$2" queries="$3" seconds="$4" out="$tmp/dnsperf.out"
  dnsperf -s 127.0.0.1 -p "$port" -d "$queries" -l "$seconds" -q "$level" -c 4 -T 2 -t 2 >"$out" 2>&1
  local qps avg lost completed nx
  qps="$(awk '/Queries per second:/ {print $4}' "$out")"
  avg="$(awk '/Average Latency \(s\):/ {printf "%.3f", $4 * 1000}' "$out")"
  lost="$(awk '/Queries lost:/ {print $3}' "$out")"
  completed="$(awk '/Queries completed:/ {print $3}' "$out")"
  nx="$(grep -o 'NXDOMAIN [0-9]*' "$out" | awk '{print $2}')"
  echo "$qps $avg $(awk -v n="${nx:-0}" -v c="$completed" 'BEGIN {printf "%.2f", (c > 0 ? 100 * n / c : 0)}') $lost"
}

# QPS and the 99th percentile of the latency in ms at a concurrency level, from bench/dns_latency_probe
# (a closed loop over 4 sockets, on CPU 6 so it never shares one with a forwarder). At 4 outstanding
# dnsperf's QPS stays low for any fast server (its sender waits on a count its receiver updates late);
# the probe's does not.  probe_run SERVER_PORT OUTSTANDING DURATION -> "qps p99_ms"
probe_run() {
  taskset -c 6 "$root/build/release/bench/dns_latency_probe" "$1" "$2" "$3" 4 | awk '{print $1, $3}'
}
