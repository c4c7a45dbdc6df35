#!/bin/sh
# The GTK file chooser of a profile import opens on the settings window, and the path it gives goes
# through the import's own file checks: a FIFO and a link are refused. (A link to a folder is no answer:
# the chooser opens the folder.)
#   gtk_file_chooser_check.sh PROGRAM SCREENSHOT_FOLDER
set -eu
run="$(dirname "$0")/gtk_window_check.sh"
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
mkfifo "$data/fifo.brivel"
printf '{}' >"$data/real.brivel"
ln -s "$data/real.brivel" "$data/link.brivel"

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
  "Не удалось прочитать файл профиля: Ожидался обычный файл $data/fifo.brivel"
expect_answer "$data/link.brivel" "$shots/gtk-file-chooser-link.png" \
  "Не удалось прочитать файл профиля: Too many levels of symbolic links (os error 40)"
# An export saved under a name without the extension gets it, and the file is the user's alone.
mkdir "$data/out"
out=$("$run" "$program" 1280x800 --export "$data/out" "$data" "$shots/gtk-file-chooser-export.png") || { echo "$out"; exit 1; }
echo "$out"
echo "$out" | grep -qxF "answer export_profile ok true"
test "$(stat -c %a "$data/out/Офис.brivel")" = 600
grep -q '"name": "Офис"' "$data/out/Офис.brivel"
echo "file chooser checks passed"
