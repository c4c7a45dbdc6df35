#!/usr/bin/env bash
# Builds the program and runs it inside the demo world of the simulated Mac: Wi-Fi default route,
# an AmneziaWG tunnel with its half routes, and a connected Cisco service with corporate DNS.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target brivel brivel-sim
brivel="$root/build/release/src/app/brivel"
sim="$root/build/release/sim/brivel-sim"

export BRIVEL_SYSROOT="${BRIVEL_SYSROOT:-$root/.sysroot}"
# The demo's AmneziaWG tunnel runs as a job of the simulated launchd until the script ends.
trap '"$sim" stop "$BRIVEL_SYSROOT"' EXIT
"$sim" demo "$BRIVEL_SYSROOT" --app "$brivel" >/dev/null
echo "Simulated Mac: $BRIVEL_SYSROOT"
echo

echo "\$ brivel --version"
"$brivel" --version
echo
echo "The Mac's routing table, as the program reads it (netstat -rn -f inet):"
"$BRIVEL_SYSROOT/usr/sbin/netstat" -rn -f inet
echo
echo "The VPN services (scutil --nc list):"
"$BRIVEL_SYSROOT/usr/sbin/scutil" --nc list
echo
echo "The AmneziaWG tunnel's job in the simulated launchd (launchctl print):"
"$BRIVEL_SYSROOT/bin/launchctl" print system/org.amnezia.AmneziaVPN.amneziawg | sed -n 1,5p
echo
if [[ $(id -u) -eq 0 ]]; then
  echo "\$ brivel --authorized-helper check 501   (the privileged helper's test of the administrator rights)"
  "$brivel" --authorized-helper check 501
  echo
fi
echo "Not built yet: the menu-bar application and its settings window, the routing daemon and the"
echo "helper's switching modes. The program answers --version, --test-authorization and the helper's"
echo "check mode only."
