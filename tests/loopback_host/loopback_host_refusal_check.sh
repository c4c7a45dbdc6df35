#!/bin/sh
# brivel-loopback-host checks the simulated Mac like every program: a host folder named as the Mac, or
# a data folder that is no macOS path, is refused before anything is written.
#   loopback_host_refusal_check.sh PROGRAM
set -u
program=$1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir "$work/data" "$work/home" "$work/mac" "$work/mac/.sim"
printf '{}\n' >"$work/mac/.sim/world.json"
failed=0

expect() {  # STATUS MESSAGE ROOT DATA_FOLDER
  out=$(BRIVEL_SYSROOT=$3 HOME=$work/home "$program" "$4" </dev/null 2>&1)
  status=$?
  if [ "$status" -ne "$1" ] || ! printf '%s\n' "$out" | grep -qF "$2"; then
    echo "BRIVEL_SYSROOT=$3 $4: expected status $1 and \"$2\", got $status: $out"
    failed=1
  fi
  if [ -n "$(ls -A "$work/data")" ]; then
    echo "BRIVEL_SYSROOT=$3 $4: wrote into the host folder: $(ls -A "$work/data")"
    failed=1
  fi
}
expect 1 "Каталог /usr принадлежит самой этой машине и не может быть имитацией Mac" /usr "$work/data"
expect 1 "не является имитацией Mac" "$work/home" "$work/data"
for folder in data ./data "/Users/x/../../data" ""; do
  expect 2 "Каталог данных нужно указать путём на Mac" "$work/mac" "$folder"
done
[ "$failed" -eq 0 ] && echo "loopback host refusals passed"
exit "$failed"
