#!/usr/bin/env bash
# Resident memory of the menu-bar application and of the routing daemon after a minute of steady
# running on the demo Mac (the release build, as an ordinary user, in a private network namespace,
# set up as scripts/run.sh does): the application with its window never opened (goal at most
# 30 MB), then with the window open (the program and its WebKit web processes together, reported),
# and the routing daemon the sim's launchd runs while the service is on (goal at most 10 MB).
# MB here is 10^6 bytes. RSS counts shared library pages in every process; PSS splits them.
# Usage: bench/menu_bar_memory.sh   (as root; env: BENCH_SECONDS, the steady time, default 60)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
# shellcheck source=scripts/demo_session.sh
source "$root/scripts/demo_session.sh"
seconds="${BENCH_SECONDS:-60}"

mb() { awk -v k="$1" 'BEGIN { printf "%.1f MB", k * 1024 / 1e6 }'; }

# One line: what, RSS, PSS, the process's own (anonymous) part of its RSS, the goal and whether
# it holds.
report() {
  local what="$1" rss="$2" pss="$3" goal_mb="${5:-}" anon="$4" verdict="reported"
  if [[ -n "$goal_mb" ]]; then
    verdict="$(awk -v k="$rss" -v g="$goal_mb" 'BEGIN { print (k * 1024 / 1e6 <= g) ? "within the goal" : "OVER THE GOAL" }')"
    goal_mb="at most $goal_mb MB"
  fi
  printf '%-56s RSS %9s  PSS %9s  anonymous %9s  %-16s %s\n' "$what" "$(mb "$rss")" "$(mb "$pss")" \
    "$(mb "$anon")" "${goal_mb:--}" "$verdict"
}

program_name() {
  local exe
  exe="$(readlink "/proc/$1/exe" 2>/dev/null || true)"
  echo "${exe##*/}"
}

anon_kib() {
  awk '/^RssAnon:/ {print $2; found=1} END {if (!found) print 0}' "/proc/$1/status" 2>/dev/null || echo 0
}

# How many shared libraries a process maps, and whether GTK and WebKit are among them.
mapped_libraries() {
  awk '$6 ~ /\.so/ {print $6}' "/proc/$1/maps" 2>/dev/null | sort -u |
    awk '{n++} /libgtk-3/ {g=1} /libwebkit2gtk/ {w=1}
         END {printf "%d shared libraries (GTK %s, WebKit %s)\n", n, g ? "mapped" : "not mapped", w ? "mapped" : "not mapped"}'
}

sum_over() {
  local kind="$1" total=0 pid
  shift
  for pid in "$@"; do total=$((total + $("${kind}_kib" "$pid"))); done
  echo "$total"
}

inside() {
  work="$1"
  ip link set lo up
  stat -L -c %i /proc/self/ns/net >"$work/netns"
  trap 'session_stop' EXIT
  start_demo_app_window_closed
  echo "The application runs; switching the service on from its menu"
  click_menu 2
  wait_for 120 menu_title_is 'Остановить службу' || fail "the service did not come on (see $logs/app.log)"
  local daemon
  daemon="$(daemon_pid)"
  [[ -n "$daemon" ]] || fail "the sim's launchd does not run the routing daemon"
  echo "Steady running for $seconds s, the window closed"
  sleep "$seconds"
  kill -0 "$app_pid" || fail "the application ended"
  local closed_rss closed_pss closed_anon daemon_rss daemon_pss daemon_anon tree
  closed_rss="$(rss_kib "$app_pid")"
  closed_pss="$(pss_kib "$app_pid")"
  closed_anon="$(anon_kib "$app_pid")"
  local closed_libraries
  closed_libraries="$(mapped_libraries "$app_pid")"
  daemon="$(daemon_pid)"
  daemon_rss="$(rss_kib "$daemon")"
  daemon_pss="$(pss_kib "$daemon")"
  daemon_anon="$(anon_kib "$daemon")"
  local engines=() pid
  for pid in $(process_tree "$daemon"); do [[ "$pid" == "$daemon" ]] || engines+=("$pid"); done

  echo "Opening the window; steady running for $seconds s"
  click_menu 1
  wait_for 60 has_window || fail "the window did not open (see $logs/app.log)"
  sleep "$seconds"
  mapfile -t tree < <(process_tree "$app_pid")
  local open_rss open_pss open_anon
  open_rss="$(sum_over rss "${tree[@]}")"
  open_pss="$(sum_over pss "${tree[@]}")"
  open_anon="$(sum_over anon "${tree[@]}")"

  echo
  report "menu-bar application, window closed" "$closed_rss" "$closed_pss" "$closed_anon" 30
  echo "  with its window closed it mapped $closed_libraries"
  report "menu-bar application, window open: $(printf '%s ' "${tree[@]}" | wc -w) processes together" \
    "$open_rss" "$open_pss" "$open_anon"
  for pid in "${tree[@]}"; do
    [[ -e "/proc/$pid" ]] || continue
    report "  $(program_name "$pid") ($pid)" "$(rss_kib "$pid")" "$(pss_kib "$pid")" "$(anon_kib "$pid")"
  done
  report "routing daemon (--domain-routing-daemon)" "$daemon_rss" "$daemon_pss" "$daemon_anon" 10
  for pid in "${engines[@]}"; do
    [[ -e "/proc/$pid" ]] || continue
    report "  its child $(program_name "$pid") ($pid), the stand-in engine" "$(rss_kib "$pid")" "$(pss_kib "$pid")" "$(anon_kib "$pid")"
  done

  click_menu 2
  wait_for 120 menu_title_is 'Запустить службу' || fail "the service did not go off"
  click_menu 4
  wait_for 30 sh -c "! kill -0 $app_pid" || fail "the application did not quit"
  app_pid=""
}

# shellcheck source=bench/menu_bar_bench_common.sh
source "$root/bench/menu_bar_bench_common.sh"
run_menu_bar_bench "$@"
