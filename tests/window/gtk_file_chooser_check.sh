#!/bin/sh
# The GTK file chooser of a profile import opens on the settings window, and the path it gives goes
# through the import's own file checks: a FIFO and a link are refused. (A link to a folder is no answer:
# the chooser opens the folder.) The chooser works on the simulated Mac's disk, in the user's home
# there: a path outside the Mac is refused before anything is read or written.
#   gtk_file_chooser_check.sh PROGRAM SCREENSHOT_FOLDER
set -eu
run="$(dirname "$0")/gtk_window_check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/mac/.sim" "$work/host"
printf '{}\n' >"$work/mac/.sim/world.json"
export BRIVEL_SYSROOT="$work/mac"
mac_home=/Users/$(id -un)
data=$work/mac$mac_home
mkdir -p "$data"
mkfifo "$data/fifo.brivel"
printf '{}' >"$data/real.brivel"
ln -s "$data/real.brivel" "$data/link.brivel"
printf '{}' >"$work/host/real.brivel"

program=$1
shots=$2
expect_answer() {  # PATH SCREENSHOT MESSAGE
  out=$("$run" "$program" 1280x800 --import "$1" "$data" "$2") || { echo "$out"; exit 1; }
  echo "$out"
  echo "$out" | grep -qxF "answer import_profile error {\"field\":null,\"message\":\"$3\"}" || {
    echo "expected the answer: $3"
    exit 1
  }
}
expect_answer "$data/fifo.brivel" "$shots/gtk-file-chooser.png" \
  "Не удалось прочитать файл профиля: Ожидался обычный файл $mac_home/fifo.brivel"
expect_answer "$data/link.brivel" "$shots/gtk-file-chooser-link.png" \
  "Не удалось прочитать файл профиля: Too many levels of symbolic links (os error 40)"
expect_answer "$work/host/real.brivel" "$shots/gtk-file-chooser-host.png" \
  "Файл $work/host/real.brivel лежит вне диска Mac: выберите место на диске Mac"
# An export saved under a name without the extension gets it, and the file is the user's alone.
mkdir "$data/out"
out=$("$run" "$program" 1280x800 --export "$data/out" "$data" "$shots/gtk-file-chooser-export.png") || { echo "$out"; exit 1; }
echo "$out"
echo "$out" | grep -qxF "answer export_profile ok true"
test "$(stat -c %a "$data/out/Офис.brivel")" = 600
grep -q '"name": "Офис"' "$data/out/Офис.brivel"
# An export into a host folder writes nothing there.
out=$("$run" "$program" 1280x800 --export "$work/host" "$data" "$shots/gtk-file-chooser-export-host.png") || true
echo "$out"
echo "$out" | grep -qxF "answer export_profile error {\"field\":null,\"message\":\"Файл $work/host/Офис.brivel лежит вне диска Mac: выберите место на диске Mac\"}"
test "$(ls "$work/host")" = real.brivel
echo "file chooser checks passed"
