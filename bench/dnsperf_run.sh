# Shared by the DNS benchmark scripts (sourced, not run): one dnsperf run and its figures.
# dnsperf_run SERVER_PORT OUTSTANDING QUERY_FILE DURATION OUT_FILE -> "qps avg_ms p99_ms nxdomain_percent lost"
dnsperf_run() {
  local port="$1" level="$2" queries="$3" seconds="$4" out="$5"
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
