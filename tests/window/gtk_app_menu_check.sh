#!/bin/sh
# The settings window shows the application menu in its title bar, and "Выйти из Brivel" sends the
# action "quit" both from the menu and from Control-Q.
#   gtk_app_menu_check.sh PROGRAM SCREENSHOT_FOLDER
set -eu
out=$("$(dirname "$0")/gtk_window_check.sh" "$1" 1120x780 --menu quit - "$2/gtk-app-menu.png")
echo "$out"
expected='menu Brivel: Скрыть Brivel | Скрыть остальные (off) | Показать все | - | Выйти из Brivel [<Primary>q]
menu Правка: Отменить [<Primary>z] | Повторить [<Primary><Shift>z] | - | Вырезать [<Primary>x] | Скопировать [<Primary>c] | Вставить [<Primary>v] | Выделить всё [<Primary>a]
menu Окно: Свернуть | Закрыть окно [<Primary>w]
choose menu
action quit
press Control-Q
action quit'
actual=$(echo "$out" | grep -E '^(menu |choose |press |action quit)')
if [ "$actual" != "$expected" ]; then
  echo "expected:"
  echo "$expected"
  exit 1
fi
echo "application menu checks passed"
