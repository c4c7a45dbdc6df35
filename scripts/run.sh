#!/usr/bin/env bash
# Builds the program and runs it against the simulated Mac.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target brivel
export BRIVEL_SYSROOT="${BRIVEL_SYSROOT:-$root/.sysroot}"
mkdir -p "$BRIVEL_SYSROOT"
echo "Simulated Mac: $BRIVEL_SYSROOT"
build/release/src/app/brivel --version
echo "The menu-bar application, the helper and the routing daemon are not built yet; only --version runs."
