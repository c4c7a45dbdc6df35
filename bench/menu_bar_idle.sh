#!/usr/bin/env bash
# The menu-bar application's own idle cost on the demo Mac, side by side in one run (the release
# build, as an ordinary user, in a private network namespace, set up as scripts/run.sh does), its
# window never opened: first with the service off, then on. For each: the CPU time of all its
# threads per minute, and its wake-ups per second (the context switches of all its threads: each
# time one of them went to sleep and was woken), with the busiest thread's share. Programs the
# application starts (the status checks' tools) are their own processes and not counted here.
# Goals: service off at most 100 ms CPU per idle minute and no thread woken more than once per
# 2 s (the shortest period of the monitors, which are off then). Service on: reported, with the
# three busiest threads; the main thread then wakes for every monitor result (a status check every
# 8 s posts its phases, its result and its probes) and for the activity indicator's frames while a
# check has run longer than 0.4 s.
# Usage: bench/menu_bar_idle.sh   (as root; env: BENCH_SECONDS, each measured span, default 60)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
# shellcheck source=scripts/demo_session.sh
source "$root/scripts/demo_session.sh"
seconds="${BENCH_SECONDS:-60}"
ticks="$(getconf CLK_TCK)"

# utime + stime of the whole process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# "name switches" for each thread: voluntary and involuntary context switches together.
thread_switches() {
  local task
  for task in /proc/"$1"/task/*; do
    local name
    name="$(cat "$task/comm" 2>/dev/null)"
    [[ "${task##*/}" == "$1" ]] && name="main"
    awk -v name="$name" -v tid="${task##*/}" \
      '/^voluntary_ctxt_switches|^nonvoluntary_ctxt_switches/ {n += $2} END {print tid, name, n}' \
      "$task/status" 2>/dev/null || true
  done
}

# Measures $seconds of the application as it is and prints one line beside the goals in $2, $3.
measure() {
  local what="$1" cpu_goal_ms="$2" per_thread_goal="$3"
  local cpu_before cpu_after before after
  cpu_before="$(cpu_ticks "$app_pid")"
  before="$(thread_switches "$app_pid")"
  sleep "$seconds"
  cpu_after="$(cpu_ticks "$app_pid")"
  after="$(thread_switches "$app_pid")"
  awk -v what="$what" -v s="$seconds" -v tck="$ticks" -v c0="$cpu_before" -v c1="$cpu_after" \
    -v cpu_goal="$cpu_goal_ms" -v thread_goal="$per_thread_goal" '
    NR == FNR { start[$1] = $3; next }
    { d = $3 - start[$1]; total += d; rate_of[$2 " (" $1 ")"] = d / s; if (d > top) top = d }
    END {
      cpu = (c1 - c0) * 1000 / tck * 60 / s
      printf "%-22s CPU %7.0f ms/min  wake-ups %6.2f/s\n", what, cpu, total / s
      for (shown = 0; shown < 3; shown++) {
        best = ""
        for (t in rate_of) if (best == "" || rate_of[t] > rate_of[best]) best = t
        if (best == "" || rate_of[best] == 0) break
        printf "%-22s   thread %-24s %6.2f/s\n", "", best, rate_of[best]
        delete rate_of[best]
      }
      if (cpu_goal != "") printf "%-22s   CPU goal at most %s ms/min: %s\n", "", cpu_goal, (cpu <= cpu_goal ? "within the goal" : "OVER THE GOAL")
      if (thread_goal != "") printf "%-22s   per-thread goal at most %s/s: %s\n", "", thread_goal, (top / s <= thread_goal ? "within the goal" : "OVER THE GOAL")
    }' <(echo "$before") <(echo "$after")
}

inside() {
  work="$1"
  ip link set lo up
  trap 'session_stop' EXIT
  start_demo_app_window_closed
  sleep 5  # the start's own work settles
  echo "Measuring $seconds s with the service off, then $seconds s with it on; the window closed"
  measure "service off" 100 0.5
  click_menu 2
  wait_for 120 menu_title_is 'Остановить службу' || fail "the service did not come on (see $logs/app.log)"
  sleep 20  # the first checks after the switch-on
  measure "service on" "" ""
  click_menu 2
  wait_for 120 menu_title_is 'Запустить службу' || fail "the service did not go off"
  # The application may end before its answer to the click reaches the bus.
  click_menu 4 || true
  wait_for 30 sh -c "! kill -0 $app_pid" || fail "the application did not quit"
  app_pid=""
}

# shellcheck source=bench/menu_bar_bench_common.sh
source "$root/bench/menu_bar_bench_common.sh"
run_menu_bar_bench "$@"
