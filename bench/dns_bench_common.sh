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
#   -> "qps avg_ms p99_ms nxdomain_percent lost"
dnsperf_run() {
  local port="$1" level="$2" queries="$3" seconds="$4" out="$tmp/dnsperf.out"
  dnsperf -s 127.0.0.1 -p "$port" -d "$queries" -l "$seconds" -q "$level" -c 4 -T 2 -t 2 -v >"$out" 2>&1
  local qps avg lost completed nx p99 share
  qps="$(awk '/Queries per second:/ {print $4}' "$out")"
  avg="$(awk '/Average Latency \(s\):/ {printf "%.3f", $4 * 1000}' "$out")"
  lost="$(awk '/Queries lost:/ {print $3}' "$out")"
  completed="$(awk '/Queries completed:/ {print $3}' "$out")"
  nx="$(grep -c '^> NXDOMAIN ' "$out" || true)"
  p99="$(awk '/^> / && $2 != "T" {print $NF}' "$out" | sort -g |
    awk '{v[NR] = $1} END {if (NR == 0) {print "-"} else {i = int(NR * 0.99); if (i < NR * 0.99) i++; printf "%.3f", v[i] * 1000}}')"
  share="$(awk -v n="$nx" -v c="$completed" 'BEGIN {printf "%.2f", (c > 0 ? 100 * n / c : 0)}')"
  echo "$qps $avg $p99 $share $lost"
}
