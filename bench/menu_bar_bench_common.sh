# What both menu-bar benchmarks share (sourced after scripts/demo_session.sh, with `root`,
# `build` and an `inside WORK` function of the benchmark's own): builds the release programs, makes
# the demo Mac and account, and runs `inside` in a private network namespace.
run_menu_bar_bench() {
  if [[ "${1:-}" == --in-private-network ]]; then
    inside "$2"
    exit 0
  fi
  [[ $(id -u) -eq 0 ]] || fail "the benchmark runs as root: it makes a private network namespace and an ordinary user's session"
  cd "$root"
  cmake --preset release >/dev/null
  cmake --build --preset release -j "${BRIVEL_JOBS:-3}" --target brivel brivel-sim brivel-engine >/dev/null
  export BRIVEL_SYSROOT="${BRIVEL_SYSROOT:-$build/bench-sysroot}"
  work="$(mktemp -d)"
  chmod 0755 "$work"
  # The logs of the run's processes (the application, the menu bar, the bus, Xvfb) stay here.
  export logs="$build/bench-logs"
  rm -rf "$logs"
  install -d -m 0755 "$logs"
  trap 'remove_demo_account; rm -rf "$work"' EXIT
  add_demo_account
  local status=0
  unshare -n -- "$BASH" "$0" --in-private-network "$work" || status=$?
  no_process_left >/dev/null
  exit "$status"
}

# Inside the private network: the demo Mac with its service off (as scripts/run.sh makes it), the
# session and the application. On the Mac's first start the window opens by itself; the figures are
# of a window never opened, so that start is quit and the next one measured.
start_demo_app_window_closed() {
  user_uid=501
  user_gid="$(id -g 501)"
  "$build/sim/brivel-sim" demo "$BRIVEL_SYSROOT" --app "$build/src/app/brivel" \
    --engine "$build/sim/brivel-engine" >/dev/null
  chmod 0755 "$BRIVEL_SYSROOT"
  "$BRIVEL_SYSROOT/Applications/Brivel.app/Contents/MacOS/pathmere" --helper power-off 501 >/dev/null
  install_root_stand_ins
  start_session
  start_app
  if wait_for 10 has_window; then
    echo "The window opened by itself (the first start on this Mac); starting the application again"
    click_menu 4
    wait_for 30 sh -c "! kill -0 $app_pid" || fail "the application did not quit"
    wait "$app_pid" 2>/dev/null || true
    start_app
    ! wait_for 10 has_window || fail "the window opened again at the second start"
  fi
}
