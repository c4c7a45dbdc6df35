#!/bin/sh
# The page's own stored choices (its appearance) outlive the window: the web view keeps its site data
# in the data folder's private "WebKit" folder. A link, a file or another user's folder in its place
# is refused with a line on stderr, and the window then keeps nothing and follows nothing.
#   gtk_window_theme_check.sh PROGRAM SCREENSHOT_FOLDER
set -eu
run="$(dirname "$0")/gtk_window_check.sh"
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
web="$data/WebKit"
refused='Настройки страницы не сохранятся между запусками: Небезопасный каталог'

# A start with something else in the folder's place: the page as the system has it, and the refusal
# on stderr.
refused_start() {
  status=0
  "$run" "$program" 1120x780 --theme light --page light "$data" "$shots/gtk-theme-$1.png" 2>"$data/err" || status=$?
  cat "$data/err" >&2
  test "$status" = 0
  grep -q "$refused .*WebKit: $2" "$data/err"
}
program=$1
shots=$2

# First start, the system light: the page is light; the dark appearance is chosen in the page.
"$run" "$program" 1120x780 --theme light --choose dark "$data" "$shots/gtk-theme-chosen.png"
test "$(stat -c %a "$web")" = 700

# Next start, the system still light: the page comes up dark.
"$run" "$program" 1120x780 --theme light --page dark "$data" "$shots/gtk-theme-kept.png"

# The folder holding that dark choice, reached through a link: not followed, so the page is light.
mv "$web" "$data/kept"
ln -s "$data/kept" "$web"
refused_start link "это символическая ссылка"
rm "$web"

# A file in its place.
echo x >"$web"
refused_start file "это не каталог"
test "$(cat "$web")" = x
rm "$web"

# The same folder, but another user's.
if [ "$(id -u)" = 0 ]; then
  mv "$data/kept" "$web"
  chown -R 65534:65534 "$web"
  refused_start owner "его владелец — другой пользователь (UID 65534)"
else
  echo "another user's folder: skipped, needs root"
fi
echo "theme checks passed"
