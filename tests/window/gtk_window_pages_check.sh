#!/bin/sh
# The settings window's pages on the demo Mac with the service on, compared with their references.
#   gtk_window_pages_check.sh PROGRAM BRIVEL_SIM REFERENCES SCREENSHOTS
# The demo Mac lives in a temporary folder; its tunnel's process is ended afterwards.
set -u
program=$1
sim=$2
references=$3
screenshots=$4
mac=$(mktemp -d) || exit 1
trap '"$sim" stop "$mac/root" >/dev/null 2>&1; rm -rf "$mac"' EXIT
"$sim" demo "$mac/root" >/dev/null || exit 1
mkdir -p "$screenshots"
BRIVEL_SYSROOT=$mac/root "$(dirname "$0")/gtk_window_check.sh" "$program" 1280x800 --theme dark --pages "$references" - "$screenshots"
