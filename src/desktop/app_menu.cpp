/*
 * Describes the three submenus and turns the quit item into a "quit" action. The standard items
 * carry only a kind and a title; the quit item also has an identifier, which is how the event
 * handler recognises it. The handler then fetches the action sink from the desktop state.
 */
#include "desktop/app_menu.h"

#include "desktop/store.h"

namespace brivel::desktop {

namespace {
MenuItem standard(MenuItem::Kind kind, std::string title) {
  MenuItem item;
  item.kind = kind;
  item.title = std::move(title);
  return item;
}
}  // namespace

Result<Menu> build_app_menu(Shell&) {
  using K = MenuItem::Kind;
  MenuItem quit;
  quit.kind = K::Custom;
  quit.id = std::string(kQuitMenuId);
  quit.title = "Выйти из Brivel";
  quit.enabled = true;
  quit.accelerator = parse_accelerator("CmdOrCtrl+Q");

  Menu menu;
  menu.submenus.push_back({"Brivel",
                           {standard(K::Hide, "Скрыть Brivel"), standard(K::HideOthers, "Скрыть остальные"),
                            standard(K::ShowAll, "Показать все"), standard(K::Separator, ""), quit}});
  menu.submenus.push_back({"Правка",
                           {standard(K::Undo, "Отменить"), standard(K::Redo, "Повторить"),
                            standard(K::Separator, ""), standard(K::Cut, "Вырезать"),
                            standard(K::Copy, "Скопировать"), standard(K::Paste, "Вставить"),
                            standard(K::SelectAll, "Выделить всё")}});
  menu.submenus.push_back({"Окно", {standard(K::Minimize, "Свернуть"), standard(K::CloseWindow, "Закрыть окно")}});
  return menu;
}

void on_app_menu_event(Shell& shell, const MenuEvent& event) {
  if (event.id != kQuitMenuId) return;
  ActionSink sink;
  {
    auto store = desktop_state(shell).lock();
    // A store that cannot be locked makes the click do nothing.
    if (!store) return;
    // Copied out so that the sink runs after the lock is released and may lock the store itself.
    sink = (*store)->action_sink;
  }
  // Empty until a sink is installed; calling it then would throw.
  if (sink) sink("quit");
}

}  // namespace brivel::desktop
