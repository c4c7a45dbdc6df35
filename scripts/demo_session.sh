# shellcheck shell=bash disable=SC2154  # root, build, work and logs are the caller's
# The menu-bar application in the demo Mac, as an ordinary user's desktop session: sourced by
# scripts/run.sh and bench/menu_bar_memory.sh, as root, inside a private network namespace.
# The caller sets: root (the source tree), build (the release build folder), work (a private
# folder of the run, root's), logs (the folder the processes' logs go to), BRIVEL_SYSROOT (exported, the demo Mac), user_uid and user_gid (the
# ordinary account the application runs as). Every process started here is ended by
# session_stop, which the caller's EXIT trap runs.

shopt -s nullglob
app_pid=""
host_pid=""
bus_pid=""
xvfb_pid=""
display=""
session=""
stand_ins=()

fail() {
  printf '\033[1;31mrun failed: %s\033[0m\n' "$*" >&2
  exit 1
}

# The words that run a command as the ordinary user with the session's environment.
user_words() {
  user=(setpriv --reuid="$user_uid" --regid="$user_gid" --clear-groups --inh-caps=-all
    env -i PATH=/usr/bin:/bin HOME="$session/home" LANG=C.UTF-8
    XDG_RUNTIME_DIR="$session/run" XDG_CACHE_HOME="$session/home/.cache"
    XDG_CONFIG_HOME="$session/home/.config" XDG_DATA_HOME="$session/home/.local/share"
    DISPLAY="$display" XAUTHORITY="$session/Xauthority"
    DBUS_SESSION_BUS_ADDRESS="unix:path=$session/run/bus" BRIVEL_SYSROOT="$BRIVEL_SYSROOT"
    NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1)
}

# Runs a command as the ordinary user. A background process is started with "${user[@]}"
# directly, so that $! is its own pid.
as_user() {
  user_words
  "${user[@]}" "$@"
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds="$1"
  shift
  local end=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.25
  done
}

# The simulated Mac's sudo and administrator dialog as setuid-root copies of the sim, which only
# the ordinary user's group may run, so that the helper really becomes root; put back at the end.
install_root_stand_ins() {
  local program target
  for program in usr/bin/sudo usr/bin/osascript; do
    target="$BRIVEL_SYSROOT/$program"
    [[ -L "$target" ]] || fail "$program of the demo Mac is not the sim's link"
    stand_ins+=("$program=$(readlink "$target")")
    rm -f "$target"
    install -m 0750 -o 0 -g "$user_gid" "$build/sim/brivel-sim" "$target"
    chmod 4750 "$target"  # after the owner: chown clears the set-user-ID bit
  done
}

remove_root_stand_ins() {
  local entry
  for entry in "${stand_ins[@]}"; do
    rm -f "$BRIVEL_SYSROOT/${entry%%=*}"
    ln -s "${entry#*=}" "$BRIVEL_SYSROOT/${entry%%=*}"
  done
  stand_ins=()
}

# The screen: this one when there is a display root may use, else a private Xvfb. The user gets a
# cookie of its own.
start_screen() {
  local cookie
  cookie="$(mcookie)"
  if [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then
    display="$DISPLAY"
    xauth extract - "$display" 2>/dev/null | as_user xauth -q -f "$session/Xauthority" merge - ||
      as_user touch "$session/Xauthority"
    echo "The window opens on this display ($display)."
  else
    local n=90
    while [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]]; do n=$((n + 1)); done
    display=":$n"
    as_user touch "$session/Xauthority"
    as_user xauth -q -f "$session/Xauthority" add "$display" . "$cookie"
    user_words
    "${user[@]}" Xvfb "$display" -screen 0 "${screen_size:-1440x900}x24" -nolisten tcp \
      -auth "$session/Xauthority" >"$logs/xvfb.log" 2>&1 &
    xvfb_pid=$!
    wait_for 20 as_user xdpyinfo || fail "Xvfb did not start (see $logs/xvfb.log)"
    echo "No display: the window opens on a private Xvfb screen ($display, ${screen_size:-1440x900})."
  fi
}

# The user's session bus and the demo Mac's menu bar on it.
start_session() {
  session="$work/session"
  install -d -m 0700 -o "$user_uid" -g "$user_gid" "$session"
  as_user mkdir -m 0700 -p "$session/run" "$session/home" "$session/shots"
  start_screen
  # A bus of its own that starts no service: whatever runs in the session, the run started.
  cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$session/run/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  user_words
  "${user[@]}" dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >"$logs/dbus.log" 2>&1 &
  bus_pid=$!
  wait_for 20 test -S "$session/run/bus" || fail "the session bus did not start (see $logs/dbus.log)"
  user_words
  "${user[@]}" /usr/bin/python3 "$root/scripts/menu_bar_host.py" ${xvfb_pid:+--desktop} >"$logs/menu-bar.log" 2>&1 &
  host_pid=$!
  wait_for 20 host_call Item || fail "the menu bar did not start (see $logs/menu-bar.log)"
}

# A method of the menu bar (scripts/menu_bar_host.py) with gdbus's argument words.
host_call() {
  local method="$1"
  shift
  as_user gdbus call --session --dest local.brivel.MenuBarHost --object-path /MenuBarHost \
    --method "local.brivel.MenuBarHost.$method" "$@"
}

item_name() {
  host_call Item | sed -n "s/^('\(.*\)',)$/\1/p"
}

has_item() {
  [[ -n "$(item_name)" ]]
}

# The application's menu as gdbus prints it.
item_menu() {
  as_user gdbus call --session --dest "$(item_name)" --object-path /MenuBar \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'
}

# Whether the menu has an entry titled $1.
menu_title_is() {
  item_menu | grep -q "'label': <'$1'>"
}

# Clicks the menu entry with id $1 (1 open the window, 2 switch on or off, 4 quit), as a click in
# the item's menu does.
click_menu() {
  as_user gdbus call --session --dest "$(item_name)" --object-path /MenuBar \
    --method com.canonical.dbusmenu.Event "$1" clicked '<"">' 0 >/dev/null
}

# Starts the menu-bar application: the bundle's program without arguments.
start_app() {
  user_words
  "${user[@]}" "$BRIVEL_SYSROOT/Applications/Brivel.app/Contents/MacOS/pathmere" >>"$logs/app.log" 2>&1 &
  app_pid=$!
  wait_for 60 has_item || fail "the menu-bar item did not register with the menu bar (see $logs/app.log)"
}

# The settings window's X window id, once it is shown.
app_window() {
  as_user xdotool search --onlyvisible --name '^Brivel$' | head -n 1
}

has_window() {
  [[ -n "$(app_window)" ]]
}

stop_pid() {
  local pid="$1"
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 40); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.25
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

session_stop() {
  stop_pid "$app_pid"
  app_pid=""
  stop_pid "$host_pid"
  host_pid=""
  stop_pid "$bus_pid"
  bus_pid=""
  stop_pid "$xvfb_pid"
  xvfb_pid=""
  remove_root_stand_ins
  "$build/sim/brivel-sim" stop "$BRIVEL_SYSROOT" || true
}

# Resident memory of a process in KiB (0 when it is gone).
rss_kib() {
  awk '/^VmRSS:/ {print $2; found=1} END {if (!found) print 0}' "/proc/$1/status" 2>/dev/null || echo 0
}

# Proportional set size in KiB: shared pages split among the processes that map them.
pss_kib() {
  awk '/^Pss:/ {print $2; found=1} END {if (!found) print 0}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0
}

# The process $1 and all its descendants.
process_tree() {
  local pid="$1" child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    process_tree "$child"
  done
}

# The routing daemon's pid as the sim's launchd shows it.
daemon_pid() {
  "$BRIVEL_SYSROOT/bin/launchctl" print system/local.brivel.domain-routing 2>/dev/null |
    sed -n 's/^[[:space:]]*pid = \([0-9]*\)$/\1/p' | head -n 1
}

# The demo's user is the Mac's first account, uid 501: an account of the run's own (brivel-demo)
# when this machine has none, or the one a killed run left; removed by remove_demo_account.
add_demo_account() {
  made_account=""
  if ! getent passwd 501 >/dev/null; then
    useradd -M -U -u 501 -d /nonexistent -s /usr/sbin/nologin brivel-demo ||
      fail "could not add the account brivel-demo (uid 501)"
    made_account=brivel-demo
  elif [[ "$(id -un 501)" == brivel-demo ]]; then
    made_account=brivel-demo
  else
    # The run's stand-ins of sudo and the administrator dialog make their caller's group root.
    fail "uid 501 is the account $(id -un 501) of this machine: the run would let it become root through the simulated Mac's sudo; run it where uid 501 is free"
  fi
}

remove_demo_account() {
  [[ -n "${made_account:-}" ]] || return 0
  userdel "$made_account" 2>/dev/null || true
  groupdel "$made_account" 2>/dev/null || true
}

# Fails when a process of the run's network namespace (recorded in $work/netns) or of the run's
# own account is still there: the application, its web processes, the launchd jobs, Xvfb, the bus, the menu bar.
no_process_left() {
  local ns pids=() pid
  ns="$(cat "$work/netns" 2>/dev/null || true)"
  for _ in $(seq 20); do
    # Two stat runs over every process, not two per process: this machine runs thousands.
    mapfile -t pids < <(
      { [[ -z "$ns" ]] || stat -L -c '%i %n' /proc/[0-9]*/ns/net 2>/dev/null | awk -v ns="$ns" '$1 == ns {print $2}'
        [[ -z "${made_account:-}" ]] || stat -c '%u %n' /proc/[0-9]* 2>/dev/null | awk '$1 == 501 {print $2 "/ns/net"}'
      } | sed -n 's#^/proc/\([0-9]*\)/ns/net$#\1#p' | sort -un)
    ((${#pids[@]})) || break
    sleep 0.25
  done
  if ((${#pids[@]})); then
    for pid in "${pids[@]}"; do
      printf '  %s %s\n' "$pid" "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-100)"
    done
    fail "processes of the run are still running"
  fi
  echo "(none: no brivel, engine, launchd job, Xvfb, dbus-daemon, menu bar or web process remains)"
}
