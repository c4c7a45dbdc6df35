#!/bin/sh
# The routing daemon over the simulated Mac in the demo's world: its resident memory after 100 passes,
# each one confirmed, and its CPU time per idle minute. Needs root (the daemon and its folder are root's) and a private
# network namespace, which it makes itself.
#   bench/routing_daemon_bench.sh [BUILD_DIR] [IDLE_SECONDS]   (default build/release, 60)
set -eu
build=${1:-build/release}
idle=${2:-60}
if [ -z "${BRIVEL_BENCH_INNER:-}" ]; then
  exec env BRIVEL_BENCH_INNER=1 unshare -n "$0" "$build" "$idle"
fi
ip link set lo up
sim="$build/sim/brivel-sim"
root=$(mktemp -d /tmp/brivel-daemon-bench-XXXXXX)
user="brvbench$$"
useradd -M -U -s /usr/sbin/nologin "$user"
uid=$(id -u "$user")
cleanup() {
  "$sim" stop "$root" >/dev/null 2>&1 || true
  rm -rf "$root"
  userdel "$user" >/dev/null 2>&1 || true
  getent group "$user" >/dev/null && groupdel "$user" || true
}
trap cleanup EXIT
export BRIVEL_SYSROOT="$root"
"$sim" demo "$root" --app "$build/src/app/brivel" --engine "$build/sim/brivel-engine" >/dev/null 2>&1
data="$root/Users/$user/Library/Application Support/Pathmere"
folder="$root/Library/Application Support/Brivel Routing"
mkdir -p "$data" "$folder"
printf '"stopped"' > "$folder/power.json"
"$root/Applications/Brivel.app/Contents/MacOS/pathmere" --helper power-on "$uid" >/dev/null
pid=$(pgrep -f -n -- "--domain-routing-daemon $uid")
# 100 passes, each woken by a change of the user's folder and each waited for: the next change is made
# only once a pass has read this one (the engine's configuration names the new zone), so no two
# changes fold into one pass.
config="$folder/engine.json"
passes=0
i=0
while [ $i -lt 100 ]; do
  printf '{"zones":["z%d.example"],"sites":[],"ips":[]}' "$i" > "$data/direct-rules.json.new"
  mv "$data/direct-rules.json.new" "$data/direct-rules.json"
  waited=0
  until grep -q "\"z$i.example\"" "$config" 2>/dev/null; do
    waited=$((waited + 1))
    [ $waited -ge 1000 ] && break  # 20 s: a pass that never comes is counted as missing
    sleep 0.02
  done
  [ $waited -lt 1000 ] && passes=$((passes + 1))
  i=$((i + 1))
done
echo "passes that read a change of the rules: $passes of 100"
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
echo "daemon resident memory after those passes: $((rss / 1024)) MiB ($rss kB; goal: at most 10 MB)"
ticks=$(getconf CLK_TCK)
before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
sleep "$idle"
after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
ms=$(( (after - before) * 1000 / ticks * 60 / idle ))
echo "daemon CPU per idle minute: ${ms} ms (over ${idle} s, passes every 6 s)"
"$root/Applications/Brivel.app/Contents/MacOS/pathmere" --helper power-off "$uid" >/dev/null
