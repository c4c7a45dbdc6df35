#!/usr/bin/env bash
# Builds the program and shows what it does on the demo Mac of the simulated Mac: Wi-Fi default
# route, an AmneziaWG tunnel with its half routes, a connected Cisco service with corporate DNS, and
# a few direct rules of the user. Nothing here touches this machine's own network: every program the
# product runs is the simulated Mac's, and the routing service and the engine, with their fixed
# ports, run in private network namespaces of their own (as root; without root that part is skipped).
# Usage: scripts/run.sh   (env: BRIVEL_SYSROOT, the demo Mac's folder; BRIVEL_JOBS, build jobs)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${BRIVEL_JOBS:-$(nproc)}" --target brivel brivel-sim brivel-engine
brivel="$root/build/release/src/app/brivel"
sim="$root/build/release/sim/brivel-sim"

export BRIVEL_SYSROOT="${BRIVEL_SYSROOT:-$root/.sysroot}"
# The demo's AmneziaWG tunnel runs as a job of the simulated launchd until the script ends.
work="$(mktemp -d)"
trap '"$sim" stop "$BRIVEL_SYSROOT"; rm -rf "$work"' EXIT
"$sim" demo "$BRIVEL_SYSROOT" --app "$brivel" --engine "$root/build/release/sim/brivel-engine" >/dev/null
mac() { "$BRIVEL_SYSROOT$1" "${@:2}"; }
step() { printf '\n\033[1m%s\033[0m\n' "$*"; }
echo "Simulated Mac: $BRIVEL_SYSROOT"

step "\$ brivel --version"
"$brivel" --version

step "The Mac before: its IPv4 routing table (netstat -rn -f inet) and VPN services (scutil --nc list)"
mac /usr/sbin/netstat -rn -f inet | tee "$work/routes-before.txt"
mac /usr/sbin/scutil --nc list

# The user's direct rules, as the settings window saves them: a zone, a site and an address.
# Its data folder is where the program keeps the user's first profile.
"$brivel" --diagnose >/dev/null
data="$(find "$BRIVEL_SYSROOT/Users" -path '*/Pathmere/profile.json' -user "$(id -u)" -printf '%h\n' | head -n 1)"
if [[ -n "$data" ]]; then
  printf '%s' '{"zones":["example.org"],"sites":["news.example.com"],"ips":["203.0.113.7"]}' >"$data/direct-rules.json"
  echo
  echo "Direct rules in $data/direct-rules.json: the zone example.org, the site news.example.com, 203.0.113.7"
fi

step "\$ brivel --domain-routing-status   (the routing service is not installed on the demo Mac)"
"$brivel" --domain-routing-status

step "\$ brivel --diagnose"
"$brivel" --diagnose

step "\$ brivel --domain-routing-preview   (the engine configuration for this network, first lines)"
"$brivel" --domain-routing-preview >"$work/preview.json"
sed -n 1,40p "$work/preview.json"
echo "  ... ($(wc -l <"$work/preview.json") lines in all)"

if [[ $(id -u) -eq 0 ]] && command -v unshare >/dev/null && command -v dig >/dev/null; then
  # The helper acts for an ordinary account (uid 501 or more): the demo's uid 501 when this machine
  # has one, else nobody's.
  uid=501
  id -u 501 >/dev/null 2>&1 || uid="$(id -u nobody)"
  # The same direct rules in that user's data folder, which the routing daemon reads.
  name="$(id -un "$uid")"
  rules_dir="$BRIVEL_SYSROOT/Users/$name/Library/Application Support/Pathmere"
  mkdir -p "$rules_dir"
  printf '%s' '{"zones":["example.org"],"sites":["news.example.com"],"ips":["203.0.113.7"]}' >"$rules_dir/direct-rules.json"
  chown -R "$uid" "$BRIVEL_SYSROOT/Users/$name"
  step "Powering the routing service on and off through the privileged helper (for uid $uid)"
  unshare -n env APP="$BRIVEL_SYSROOT/Applications/Brivel.app/Contents/MacOS/brivel" UID_WORD="$uid" \
    LAUNCHCTL="$BRIVEL_SYSROOT/bin/launchctl" NETSTAT="$BRIVEL_SYSROOT/usr/sbin/netstat" \
    RESOLVERS="$BRIVEL_SYSROOT/etc/resolver" bash -euo pipefail -c '
    ip link set lo up
    echo "\$ brivel --helper power-off $UID_WORD   (the service starts switched off)"
    "$APP" --helper power-off "$UID_WORD"
    echo
    echo "\$ brivel --helper power-on $UID_WORD   (installs the service; the simulated launchd starts the daemon)"
    "$APP" --helper power-on "$UID_WORD"
    echo
    echo "\$ launchctl print system/local.brivel.domain-routing   (first lines)"
    "$LAUNCHCTL" print system/local.brivel.domain-routing | sed -n 1,6p
    echo
    # The first pass only checks that the direct DNS is steady; the daemon confirms on a later one.
    for _ in $(seq 40); do
      "$APP" --domain-routing-status | grep -q "\"ready\": true" && break
      sleep 0.5
    done
    echo "\$ brivel --domain-routing-status   (after the daemon'"'"'s next passes)"
    "$APP" --domain-routing-status
    echo
    echo "The resolver files the service wrote (/etc/resolver): $(ls "$RESOLVERS" | tr "\n" " ")"
    echo
    echo "The local DNS chain (the DNS guard on 127.0.0.1:15453 in front of the engine on 15455):"
    for name in www.example.ru news.example.com intranet.corp.example; do
      echo "\$ dig @127.0.0.1 -p 15453 $name A +short"
      dig @127.0.0.1 -p 15453 "$name" A +short +time=2 +tries=1 || true
    done
    echo
    echo "Routes the service made (the engine TUN utun89, the guard of the fake-IP range, the direct address):"
    "$NETSTAT" -rn -f inet | grep -E "utun89|198\.19|203\.0\.113\.7|Destination"
    echo
    echo "\$ brivel --helper power-off $UID_WORD"
    "$APP" --helper power-off "$UID_WORD"
    echo
    echo "\$ brivel --domain-routing-status | grep message"
    "$APP" --domain-routing-status | grep message
  '
  step "The Mac after power-off: the routing table is as before"
  if mac /usr/sbin/netstat -rn -f inet | diff -u "$work/routes-before.txt" -; then
    echo "(unchanged)"
  fi
  echo "Resolver files left: $(ls "$BRIVEL_SYSROOT/etc/resolver" 2>/dev/null | wc -l)"

  step "\$ brivel --authorized-helper check 501   (the privileged helper's test of the administrator rights)"
  "$brivel" --authorized-helper check 501
else
  step "Powering the routing service on needs root (a private network namespace for its ports) and dig: skipped"
fi

step "Not built yet"
echo "The menu-bar application and its settings window, and start at login."
