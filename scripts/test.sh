#!/usr/bin/env bash
# Builds the Debug build with AddressSanitizer and UBSan and runs every test: unit, simulated Mac,
# end-to-end and front end. Every phase runs even when an earlier one failed, so one failing test
# cannot hide the outcome of the others; the failures are listed at the end and the exit is non-zero.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
set -e
scripts/deps.sh
if [[ -f frontend/package.json ]]; then
  (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
fi
jobs="$(nproc)"
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
set +e

failed=()
total_passed=0
total_failed=0
phase_out="$(mktemp)"
trap 'rm -f "$phase_out"' EXIT
failed_log="build/debug/Testing/Temporary/LastTestsFailed.log"
phase() {
  local name="$1"
  shift
  echo "== $name"
  local started=$SECONDS
  "$@" 2>&1 | tee "$phase_out"
  local rc=${PIPESTATUS[0]}
  # ctest's summary: "96% tests passed, 2 tests failed out of 50"
  local summary
  summary="$(grep -Eo 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$phase_out" | tail -1)"
  if [[ "$summary" =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    total_failed=$((total_failed + BASH_REMATCH[1]))
    total_passed=$((total_passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  echo "== $name: exit $rc after $((SECONDS - started)) s"
  if ((rc != 0)); then
    failed+=("$name")
    [[ -f "$failed_log" ]] && while read -r line; do failed+=("    ${line#*:}"); done < "$failed_log"
  fi
  rm -f "$failed_log"
}
# The simulated Mac's scenarios start many processes each under sanitizers, and the product's own
# deadlines bound them: run those with half the cores so no scenario starves another.
heavy=$(( jobs / 2 > 2 ? jobs / 2 : 2 ))
phase "unit and front-end tests" ctest --preset debug -j "$jobs" -LE 'sim|e2e'
phase "simulated Mac and end-to-end tests" ctest --preset debug -j "$heavy" -L 'sim|e2e'

echo "$total_passed passed, $total_failed failed"
if ((${#failed[@]})); then
  printf 'Failed:\n'
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
