#!/usr/bin/env bash
# Builds the program and runs the menu-bar application as an ordinary user on the demo Mac of the
# simulated Mac (Wi-Fi default route, an AmneziaWG tunnel with its half routes, a connected Cisco
# service with corporate DNS, a few direct rules of the user), with its window on this display or
# on a private Xvfb screen. From the menu-bar item it switches the routing service on through the
# privileged helper (the sim's launchd starts the routing daemon, the DNS guard and the stand-in
# engine answer on loopback), saves screenshots of the item and the window's pages, each after the
# run has seen on the screen what its name says (printed beside it), resolves names through the
# local DNS chain, shows one moment with the access checks refused on purpose, checks for updates
# against the demo's own release server, switches the service off and quits; the Mac must then be as before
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

# A screenshot: the whole screen, or the menu bar's right end with the item's menu ("item"); $3
# says what the run checked before taking it.
shot() {
  local name="$1" what="${2:-screen}" checked="${3:-}" width
  width="$(as_user xdpyinfo | sed -n 's/^ *dimensions: *\([0-9]*\)x.*/\1/p')"
  if [[ "$what" == item ]]; then
    host_call Capture "$session/shots/$name.png" $((width - 520)) 0 520 190 >/dev/null
  else
    host_call Capture "$session/shots/$name.png" 0 0 0 0 >/dev/null
  fi || fail "the screenshot $name was not saved (see $logs/menu-bar.log)"
  printf '  screenshot %-40s checked: %s\n' "$name.png" "${checked:-nothing}"
}

# The sidebar's entries at the window's first size, from the top: four pages, the service at the foot.
page_rows=201,239,277,315,660
page_names=(overview profiles preferences about service)

# The window as the screen shows it now, saved as $1: "current=N changed=A,B" (scripts/window_page.py),
# A and B the per mille of its content that differ from the screenshots $2 and $3.
window_look() {
  local file="$1" geometry x y w h
  host_call Capture "$file" 0 0 0 0 >/dev/null || return 1
  geometry="$(as_user xdotool getwindowgeometry --shell "$window")" || return 1
  x="$(sed -n 's/^X=\([0-9]\{1,5\}\)$/\1/p' <<<"$geometry")"
  y="$(sed -n 's/^Y=\([0-9]\{1,5\}\)$/\1/p' <<<"$geometry")"
  w="$(sed -n 's/^WIDTH=\([0-9]\{1,5\}\)$/\1/p' <<<"$geometry")"
  h="$(sed -n 's/^HEIGHT=\([0-9]\{1,5\}\)$/\1/p' <<<"$geometry")"
  [[ -n "$x" && -n "$y" && -n "$w" && -n "$h" ]] || return 1
  as_user /usr/bin/python3 "$root/scripts/window_page.py" "$file" "$x" "$y" "$w" "$h" "$page_rows" "$2" "$3"
}

# Waits until the window shows page number $1 of page_names painted and settled: the page marks
# that page's sidebar entry as current, its content differs from the page the run saw last (unless
# $2 is "same": the same page, redrawn with new state), and two looks in a row see the same content
# but for small moving parts (a page change fades the old page out and the new one in; the overview
# animates its routes and counts seconds). Sets page_checked to what it saw. Each look waits for the
# screen's next draw (host_call Capture).
wait_for_page() {
  local want="$1" same="${2:-}" end=$((SECONDS + 60)) look="" current still apart
  local shots="$session/shots" seen=false
  while ((SECONDS < end)); do
    look="$(window_look "$shots/.look.png" "$shots/.previous.png" "$shots/.page.png")" ||
      fail "the window could not be looked at (see $logs/menu-bar.log)"
    current="$(sed -n 's/^current=\(-\{0,1\}[0-9]\) changed=[0-9]*,[0-9]*$/\1/p' <<<"$look")"
    still="$(sed -n 's/^current=.* changed=\([0-9]*\),[0-9]*$/\1/p' <<<"$look")"
    apart="$(sed -n 's/^current=.* changed=[0-9]*,\([0-9]*\)$/\1/p' <<<"$look")"
    if [[ "$current" == "$want" ]] && $seen && ((still <= 20)) && { [[ -n "$same" ]] || ((apart >= 20)); }; then
      as_user cp "$shots/.look.png" "$shots/.page.png"
      page_checked="the page marks \"${page_names[$want]}\" current in its sidebar"
      [[ -n "$same" ]] || page_checked+=", its content differs from the page before (${apart}‰)"
      page_checked+=" and held still between two looks (${still}‰ moved)"
      return 0
    fi
    if [[ "$current" == "$want" ]]; then
      as_user cp "$shots/.look.png" "$shots/.previous.png"
      seen=true
    else
      seen=false
    fi
  done
  as_user cat "$shots/.look.png" >"$logs/last-look.png" || true
  fail "the window did not show the page ${page_names[$want]} within 60 s (last look: $look, $logs/last-look.png)"
}

# Clicks the window's sidebar entry for page number $1 of page_names and waits until it is shown.
show_page() {
  local rows
  IFS=, read -r -a rows <<<"$page_rows"
  as_user xdotool mousemove --window "$window" 110 "${rows[$1]}" click 1 mousemove 0 899
  wait_for_page "$1"
}

# The tooltip of the menu-bar item, as the item publishes it.
item_tooltip() {
  as_user gdbus call --session --dest "$(item_name)" --object-path /StatusNotifierItem \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem ToolTip
}

# Whether the tooltip holds $1 and not $2.
tooltip_says() {
  local tip
  tip="$(item_tooltip)" || return 1
  [[ "$tip" == *"$1"* && ( -z "${2:-}" || "$tip" != *"$2"* ) ]]
}

# The tooltip's line that holds $1.
tooltip_line() {
  item_tooltip | sed 's/\\n/\n/g' | grep -o "[^']*${1}[^']*" | head -n 1
}

# What the item says when both VPNs run and the service has confirmed its rules, and the word of
# every warning about external access.
healthy_state="Оба VPN подключены · доменные правила подтверждены"
refused_text="не подтверждён"

# Waits until the item reports the healthy state with no warning and the routing daemon reports its
# rules ready; sets healthy_checked.
wait_for_healthy() {
  wait_for 300 tooltip_says "$healthy_state" "$refused_text" ||
    fail "the item's tooltip does not report a healthy Mac: $(item_tooltip)"
  "$BRIVEL_SYSROOT/Applications/Brivel.app/Contents/MacOS/pathmere" --domain-routing-status | grep -q '"ready": true' ||
    fail "the routing daemon does not report its rules ready"
  healthy_checked="the tooltip says \"$healthy_state\" and no warning; the daemon's status is ready"
}

# Whether the item's menu shows its entries disabled, as while a switch runs.
menu_is_busy() {
  item_menu | grep -q "'enabled': <false>"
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

# The release server behind the manifest address compiled into the program, as the demo Mac reaches
# it: the address's name in the Mac's /etc/hosts (the loopback of the run's private network), a
# certificate for that name from a demo authority that the Mac's /etc/ssl/cert.pem trusts, and a
# manifest that names the version the demo runs. Only the program's own settings decide what it
# asks and trusts; nothing in its environment changes. Sets release_pid and release_log.
release_pid=""
serve_release() {
  local brivel="$1" url host port path version dir="$work/release"
  url="$(sed -n 's/^BRIVEL_UPDATE_MANIFEST_URL:STRING=\(https:\/\/[^"]*\)$/\1/p' "$build/CMakeCache.txt")"
  [[ -n "$url" ]] || fail "no manifest address in $build/CMakeCache.txt"
  host="${url#https://}"
  path="/${host#*/}"
  host="${host%%/*}"
  port=443
  if [[ "$host" == *:* ]]; then port="${host##*:}"; host="${host%:*}"; fi
  [[ "$host" =~ ^[a-z0-9.-]+$ && "$port" =~ ^[0-9]+$ && "$path" =~ ^/[A-Za-z0-9._/-]+$ ]] ||
    fail "the manifest address $url is not one the demo can serve"
  version="$("$brivel" --version | sed -n 's/^[^0-9]*\([0-9][0-9A-Za-z.+-]*\)$/\1/p' | head -n 1)"
  [[ -n "$version" ]] || fail "brivel --version printed no version"
  install -d -m 0700 "$dir/www${path%/*}"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Brivel demo authority" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$host" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
    -extfile <(printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$host") -out "$dir/server.pem" 2>/dev/null
  # The demo Mac trusts its own authority only: the file is the Mac's whole trust store.
  install -d -m 0755 "$BRIVEL_SYSROOT/etc/ssl"
  install -m 0644 "$dir/ca.pem" "$BRIVEL_SYSROOT/etc/ssl/cert.pem"
  grep -qE "^127\.0\.0\.1[[:space:]]+$host([[:space:]]|$)" "$BRIVEL_SYSROOT/etc/hosts" ||
    printf '127.0.0.1\t%s\n' "$host" >>"$BRIVEL_SYSROOT/etc/hosts"
  printf '{"version":"%s","notes":"","pub_date":"2026-01-01T00:00:00Z","platforms":{"darwin-aarch64":{"url":"https://%s/brivel-releases/Brivel.app.tar.gz","signature":""},"darwin-x86_64":{"url":"https://%s/brivel-releases/Brivel.app.tar.gz","signature":""}}}' \
    "$version" "$host" "$host" >"$dir/www$path"
  release_log="$logs/release-server.log"
  (cd "$dir/www" && exec openssl s_server -WWW -accept "$port" -cert "$dir/server.pem" -key "$dir/server.key") \
    >"$release_log" 2>&1 </dev/null &
  release_pid=$!
  wait_for 20 curl -sf --cacert "$dir/ca.pem" --resolve "$host:$port:127.0.0.1" "https://$host:$port$path" ||
    fail "the demo's release server did not answer (see $release_log)"
  echo "The release server: $url on 127.0.0.1:$port (the Mac's /etc/hosts), manifest version $version"
  release_path="${path#/}"
  served_to_run="$(manifest_served)"
}

# How many times the release server has handed out the manifest.
manifest_served() {
  grep -c "^FILE:$release_path\$" "$release_log" || true
}

inside() {
  work="$1"
  ip link set lo up
  stat -L -c %i /proc/self/ns/net >"$work/netns"
  trap 'stop_pid "$release_pid"; session_stop' EXIT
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
  serve_release "$brivel"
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
  local checked
  checked="the menu offers \"Запустить службу\""
  menu_bar closed
  shot 01-menu-bar-item item "$checked"
  menu_bar tooltip
  shot 02-menu-bar-item-tooltip item "$checked"
  menu_bar menu
  shot 03-menu-bar-menu-service-off item "$checked"
  menu_bar closed

  step "Open Brivel… (the window with the page)"
  click_menu 1
  wait_for 60 has_window || fail "the window did not open (see $logs/app.log)"
  local window
  window="$(app_window)"
  wait_for_page 0
  shot 04-window-overview-service-off screen "$page_checked"

  step "Switch the service on from the menu-bar item (the helper asks for the administrator's rights)"
  menu_bar menu
  click_menu 2
  checked="the menu's entries are disabled while the switch runs"
  wait_for 20 menu_is_busy || checked="nothing: the switch had ended before the look"
  shot 05-menu-bar-menu-while-switching-on item "$checked"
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
  wait_for_healthy
  wait_for_page 0 same
  shot 06-window-overview-service-on screen "$healthy_checked; $page_checked"
  menu_bar tooltip
  shot 07-menu-bar-item-tooltip-service-on item "$healthy_checked"
  menu_bar menu
  shot 08-menu-bar-menu-service-on item "$healthy_checked"
  menu_bar closed

  step "A broken moment on purpose: the demo Mac refuses the access checks' control requests"
  "$build/sim/brivel-sim" access-checks "$BRIVEL_SYSROOT" refused
  wait_for 300 tooltip_says "$refused_text" ||
    fail "the item's tooltip did not report the refused access checks: $(item_tooltip)"
  checked="the tooltip warns \"$(tooltip_line "$refused_text")\""
  wait_for_page 0 same
  shot 09-window-overview-access-checks-refused screen "$checked; $page_checked"
  menu_bar tooltip
  shot 10-menu-bar-item-tooltip-access-checks-refused item "$checked"
  menu_bar closed
  "$build/sim/brivel-sim" access-checks "$BRIVEL_SYSROOT" answered
  wait_for_healthy
  echo "Healthy again: $healthy_checked"

  local page number=11
  for page in 1 2 3 4; do
    show_page "$page"
    checked="$page_checked"
    if [[ "${page_names[$page]}" == about ]]; then
      # The application checks for updates when it starts; the page shows that check's answer.
      (($(manifest_served) > served_to_run)) || fail "the application never asked the release server for the manifest"
      checked+="; the release server handed the manifest to the application $(($(manifest_served) - served_to_run)) time(s)"
    fi
    shot "$(printf %02d "$number")-window-${page_names[$page]}" screen "$checked"
    number=$((number + 1))
  done
  show_page 0

  step "Switch the service off from the menu-bar item"
  click_menu 2
  wait_for 90 menu_title_is 'Запустить службу' || fail "the service did not go off (see $logs/app.log)"
  [[ -z "$(daemon_pid)" ]] || fail "the routing daemon still runs after switching off"
  wait_for 60 tooltip_says "" "$healthy_state" || fail "the tooltip still says \"$healthy_state\": $(item_tooltip)"
  wait_for_page 0
  shot 15-window-overview-service-off-again screen "the menu offers \"Запустить службу\"; $page_checked"
  menu_bar closed
  shot 16-menu-bar-item-service-off item "the menu offers \"Запустить службу\""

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
  stop_pid "$release_pid"
  release_pid=""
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
