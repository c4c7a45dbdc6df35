#!/bin/sh
# The settings window keeps its frame between starts in the data folder's "window-frame.json", fitted
# to the screen, and a damaged file only brings back the default.
#   gtk_window_frame_check.sh PROGRAM SCREENSHOT_FOLDER
set -eu
run="$(dirname "$0")/gtk_window_check.sh"
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
frames="$data/window-frame.json"

# First start: centred at the default size; then moved, resized and closed.
"$run" "$1" 1280x800 --expect 80,10,1120,780 --move 40,30,900,640 "$data" "$2/gtk-frame-first.png"
cat "$frames"
echo

# Next start: where it was closed.
"$run" "$1" 1280x800 --expect 40,30,900,640 "$data" "$2/gtk-frame-kept.png"

# A frame far off the screen and larger than it: fitted to the screen.
printf '{"BrivelWindowSettings": {"x": -90000, "y": 90000, "width": 5000, "height": 5000}}' >"$frames"
"$run" "$1" 1280x800 --expect 0,0,1280,800 "$data" "$2/gtk-frame-fitted.png"

# A FIFO in its place (nobody writes to it): the default, without waiting on the FIFO.
rm "$frames"
mkfifo "$frames"
"$run" "$1" 1280x800 --expect 80,10,1120,780 "$data" "$2/gtk-frame-fifo.png"
echo "frame checks passed"
