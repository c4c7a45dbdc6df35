#!/usr/bin/env bash
# Builds the Debug build with AddressSanitizer and UBSan and runs every test: unit, simulated Mac,
# end-to-end and front end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps.sh
if [[ -f frontend/package.json ]]; then
  (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
fi
jobs="$(nproc)"
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
# The simulated Mac's scenarios start many processes each under sanitizers, and the product's own
# deadlines bound them: run those with half the cores so no scenario starves another.
heavy=$(( jobs / 2 > 2 ? jobs / 2 : 2 ))
ctest --preset debug -j "$jobs" -LE 'sim|e2e'
ctest --preset debug -j "$heavy" -L 'sim|e2e'
