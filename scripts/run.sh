#!/usr/bin/env bash
# Builds the program and runs the menu-bar application as an ordinary user on the demo Mac of the
# simulated Mac (Wi-Fi default route, an AmneziaWG tunnel with its half routes, a connected Cisco
# service with corporate DNS, a few direct rules of the user), with its window on this display or
# on a private Xvfb screen. From the menu-bar item it switches the routing service on through the
# privileged helper (the sim's launchd starts the routing daemon, the DNS guard and the stand-in
# engine answer on loopback), saves screenshots of the item and the window's pages, resolves names
# through the local DNS chain, switches the service off and quits; the Mac must then be as before
# and no process of the run left. Nothing here touches this machine's own network: every program
# the product runs is the simulated Mac's, and the whole run lives in a private network namespace.
# As root: it makes the namespace, and the account with uid 501 (brivel-demo) when there is none.
# Usage: scripts/run.sh   (env: BRIVEL_SYSROOT, the demo Mac's folder; BRIVEL_JOBS, build jobs)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
shots="$build/screenshots/run"
# shellcheck source=scripts/demo_session.sh
source "$root/scripts/demo_session.sh"
step() { printf '\n\033[1m%s\033[0m\n' "$*"; }
mac() { "$BRIVEL_SYSROOT$1" "${@:2}"; }

# The Mac's network state that the run must leave as it found it.
mac_state() {
  mac /usr/sbin/netstat -rn -f inet
  echo "--- /etc/resolver"
  find "$BRIVEL_SYSROOT/etc/resolver" -printf '%P %m %s\n' 2>/dev/null | sort || true
  echo "--- /etc/hosts"
  cat "$BRIVEL_SYSROOT/etc/hosts"
  echo "--- pf"
  mac /sbin/pfctl -sr 2>/dev/null
  echo "--- launchd"
  "$build/sim/brivel-sim" world "$BRIVEL_SYSROOT" | tr -d ' \n' | grep -o '"launchd_jobs":\[[^]]*\]' |
    grep -o '"label":"[^"]*"' || true
}

# A screenshot: the whole screen, or the menu bar's right end with the item's menu ("item").
shot() {
  local name="$1" what="${2:-screen}" width
  width="$(as_user xdpyinfo | sed -n 's/^ *dimensions: *\([0-9]*\)x.*/\1/p')"
  if [[ "$what" == item ]]; then
    host_call Capture "$session/shots/$name.png" $((width - 520)) 0 520 190 >/dev/null
  else
    host_call Capture "$session/shots/$name.png" 0 0 0 0 >/dev/null
  fi || fail "the screenshot $name was not saved (see $logs/menu-bar.log)"
  echo "  screenshot $name.png"
}

# Clicks the window's sidebar entry at height $2 of the window and waits for the page to draw.
show_page() {
  as_user xdotool mousemove --window "$1" 110 "$2" click 1 mousemove 0 899
  sleep 1.5
}

# The menu bar's state: open (the item's menu shown), tooltip or closed.
menu_bar() {
  host_call Show "$1" >/dev/null || fail "the menu bar did not draw the item ($1)"
}

dns_chain() {
  local name answer
  for name in www.example.ru news.example.com intranet.corp.example; do
    answer="$(mac /usr/bin/dig @127.0.0.1 -p 15453 "$name" A +short +time=2 +tries=1 | tr '\n' ' ')"
    printf '  dig @127.0.0.1 -p 15453 %-22s -> %s\n' "$name" "${answer:-(no answer)}"
    if [[ "$name" == www.example.ru ]]; then
      [[ "$answer" =~ ^198\.1[89]\. ]] || fail "www.example.ru did not resolve to the fake range 198.18.0.0/15"
    fi
  done
}

inside() {
  work="$1"
  ip link set lo up
  stat -L -c %i /proc/self/ns/net >"$work/netns"
  trap 'session_stop' EXIT
  user_uid=501
  user_gid="$(id -g 501)"
  user_name="$(id -un 501)"

  "$build/sim/brivel-sim" demo "$BRIVEL_SYSROOT" --app "$build/src/app/brivel" \
    --engine "$build/sim/brivel-engine" >/dev/null
  chmod 0755 "$BRIVEL_SYSROOT"
  local brivel="$BRIVEL_SYSROOT/Applications/Brivel.app/Contents/MacOS/pathmere"
  echo "Simulated Mac: $BRIVEL_SYSROOT; the user: $user_name (uid 501)"
  step "\$ brivel --version"
  "$brivel" --version
  # The user's direct rules, as the settings window saves them: a zone, a site and an address.
  local data="$BRIVEL_SYSROOT/Users/$user_name/Library/Application Support/Pathmere"
  install -d -m 0700 -o 501 -g "$user_gid" "$data"
  printf '%s' '{"zones":["example.org"],"sites":["news.example.com"],"ips":["203.0.113.7"]}' >"$data/direct-rules.json"
  chown 501:"$user_gid" "$data/direct-rules.json"
  step "The Mac before: its IPv4 routing table (netstat -rn -f inet) and VPN services (scutil --nc list)"
  mac_state >"$work/mac-before.txt"
  mac /usr/sbin/netstat -rn -f inet
  mac /usr/sbin/scutil --nc list

  step "\$ brivel --helper power-off 501   (the demo's service starts switched off)"
  "$brivel" --helper power-off 501

  step "The menu-bar application, started by $user_name without arguments"
  install_root_stand_ins
  start_session
  start_app
  echo "Its item on the session bus: $(item_name); its menu:"
  item_menu | grep -o "'label': <'[^']*'>" | sed "s/'label': <'\(.*\)'>/  \1/"
  wait_for 60 menu_title_is 'Запустить службу' || fail "the menu does not offer to start the service"
  menu_bar closed
  shot 01-menu-bar-item item
  menu_bar tooltip
  shot 02-menu-bar-item-tooltip item
  menu_bar menu
  shot 03-menu-bar-menu-service-off item
  menu_bar closed

  step "Open Brivel… (the window with the page)"
  click_menu 1
  wait_for 60 has_window || fail "the window did not open (see $logs/app.log)"
  local window
  window="$(app_window)"
  sleep 4  # the page's first render and snapshot
  shot 04-window-overview-service-off

  step "Switch the service on from the menu-bar item (the helper asks for the administrator's rights)"
  menu_bar menu
  click_menu 2
  sleep 0.3
  shot 05-menu-bar-menu-while-switching-on item
  menu_bar closed
  wait_for 90 menu_title_is 'Остановить службу' || fail "the service did not come on (see $logs/app.log)"
  echo "The menu now offers: Остановить службу"
  echo "\$ launchctl print system/local.brivel.domain-routing   (first lines)"
  mac /bin/launchctl print system/local.brivel.domain-routing | sed -n 1,6p
  [[ -n "$(daemon_pid)" ]] || fail "the sim's launchd does not run the routing daemon"
  wait_for 60 sh -c "'$brivel' --domain-routing-status | grep -q '\"ready\": true'" ||
    fail "the routing daemon did not confirm the rules"
  echo "\$ brivel --domain-routing-status   (after the daemon's first passes)"
  "$brivel" --domain-routing-status | sed -n 1,12p
  echo "The local DNS chain (the DNS guard on 127.0.0.1:15453 in front of the engine on 15455):"
  dns_chain
  echo "Routes the service made (the engine TUN utun89, the guard of the fake-IP range, the direct address):"
  mac /usr/sbin/netstat -rn -f inet | grep -E "utun89|198\.1[89]|203\.0\.113\.7|Destination"
  sleep 3  # the page's next snapshot
  shot 06-window-overview-service-on
  menu_bar menu
  shot 07-menu-bar-menu-service-on item
  menu_bar closed
  # The sidebar's entries at the window's first size: four pages at the top, the service at the foot.
  local page number=8
  for page in 201:profiles 239:preferences 277:about 653:service; do
    show_page "$window" "${page%%:*}"
    shot "$(printf %02d "$number")-window-${page#*:}"
    number=$((number + 1))
  done
  show_page "$window" 163

  step "Switch the service off from the menu-bar item"
  click_menu 2
  wait_for 90 menu_title_is 'Запустить службу' || fail "the service did not go off (see $logs/app.log)"
  [[ -z "$(daemon_pid)" ]] || fail "the routing daemon still runs after switching off"
  sleep 2
  shot 12-window-overview-service-off-again
  menu_bar closed
  shot 13-menu-bar-item-service-off item

  step "Quit from the menu-bar item"
  click_menu 4
  wait_for 30 sh -c "! kill -0 $app_pid" || fail "the application did not quit"
  wait "$app_pid" || fail "the application quit with status $?"
  app_pid=""
  install -d "$shots"
  rm -f "$shots"/*.png
  # Read with the user's rights: the folder is the user's.
  local file
  for file in "$session"/shots/*.png; do
    as_user cat "$file" >"$shots/${file##*/}"
  done
  step "The Mac after switching off: its routes, resolver files, hosts file, pf rules and launchd jobs"
  mac_state >"$work/mac-after.txt"
  session_stop
  trap - EXIT
  if diff -u "$work/mac-before.txt" "$work/mac-after.txt"; then
    echo "(as before)"
  else
    fail "switching off did not restore the Mac"
  fi
}

if [[ "${1:-}" == --in-private-network ]]; then
  inside "$2"
  exit 0
fi

cd "$root"
[[ $(id -u) -eq 0 ]] || fail "scripts/run.sh runs as root: it makes a private network namespace and runs the application as an ordinary user"
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${BRIVEL_JOBS:-$(nproc)}" --target brivel brivel-sim brivel-engine
export BRIVEL_SYSROOT="${BRIVEL_SYSROOT:-$root/.sysroot}"
work="$(mktemp -d)"
chmod 0755 "$work"
# The logs of the run's processes (the application, the menu bar, the bus, Xvfb) stay here.
export logs="$build/run-logs"
rm -rf "$logs"
install -d -m 0755 "$logs"
trap 'remove_demo_account; rm -rf "$work"' EXIT
add_demo_account
status=0
unshare -n -- "$BASH" "$0" --in-private-network "$work" || status=$?

step "Processes of the run left"
no_process_left
((status == 0)) || exit "$status"

step "Screenshots"
ls -1 "$shots"/*.png
