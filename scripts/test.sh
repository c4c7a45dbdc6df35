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
ctest --preset debug -j "$jobs"
