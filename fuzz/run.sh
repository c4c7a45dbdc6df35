#!/bin/sh
# Runs fuzz targets for a bounded time each, at most four at once, from a working copy of each
# seed corpus; findings land in build/fuzz/findings/<target>/.
#   fuzz/run.sh [seconds per target, default 300] [target ...]
# Build first (needs clang-19 and libfuzzer-19-dev: apt-get install clang-19 libfuzzer-19-dev):
#   cmake --preset fuzz && ninja -C build/fuzz -j4 <targets>
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-300}
[ $# -gt 0 ] && shift
targets=${*:-$(cd fuzz/corpus && ls)}
bin=build/fuzz/fuzz
running=0
for target in $targets; do
  [ -x "$bin/$target" ] || { echo "missing $bin/$target: build it first" >&2; exit 1; }
  mkdir -p "build/fuzz/corpus/$target" "build/fuzz/findings/$target"
  "$bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/findings/$target/" "build/fuzz/corpus/$target" "fuzz/corpus/$target" \
    > "build/fuzz/$target.log" 2>&1 &
  running=$((running + 1))
  if [ "$running" -ge 4 ]; then
    wait
    running=0
  fi
done
wait
for target in $targets; do
  printf '%s: ' "$target"
  grep -E '^#[0-9]+.*(DONE|cov:)' "build/fuzz/$target.log" | tail -1
  grep -E 'stat::number_of_executed_units|ERROR' "build/fuzz/$target.log" || true
  ls "build/fuzz/findings/$target"
done
