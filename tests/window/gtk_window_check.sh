#!/bin/sh
# Runs brivel-gtk-window-check under Xvfb on a screen of SIZE (WxH), with HOME and the XDG folders in
# a temporary folder so that WebKit keeps nothing in the machine's home, and GTK's settings in memory.
#   gtk_window_check.sh PROGRAM SIZE [OPTION...] DATA_FOLDER SCREENSHOT
# DATA_FOLDER "-": a fresh one, removed afterwards.
set -u
program=$1
size=$2
shift 2
home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run" "$home/data-folder"
# The data folder is the next to last argument.
n=$#
i=0
for argument in "$@"; do
  i=$((i + 1))
  if [ "$i" -eq $((n - 1)) ] && [ "$argument" = "-" ]; then argument=$home/data-folder; fi
  set -- "$@" "$argument"
done
shift "$n"
GSETTINGS_BACKEND=memory HOME=$home XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home/run \
  xvfb-run -a -s "-screen 0 ${size}x24" "$program" "$@"
