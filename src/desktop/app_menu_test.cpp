/*
 * Checks the application menu through the desktop fixture: first its contents as one list of text
 * lines, then the way of the quit item to the action sink, and last its meeting with the quit gate
 * when there are unsaved changes.
 */
#include "desktop/app_menu.h"

#include <gtest/gtest.h>

#include "desktop/desktop_test_support.h"

namespace brivel::desktop {
namespace {

TEST(AppMenu, ThreeSubmenusWithTheirItemsInOrder) {
  DesktopFixture app;
  const Menu& menu = app.shell().menu();
  std::vector<std::string> lines;
  for (const Submenu& submenu : menu.submenus) {
    lines.push_back(submenu.title + ":");
    // Only the quit item has an identifier; the others show their title, so a separator becomes
    // two bare spaces.
    for (const MenuItem& item : submenu.items) lines.push_back("  " + (item.id.empty() ? item.title : item.id));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Brivel:", "  Скрыть Brivel", "  Скрыть остальные", "  Показать все", "  ",
                                             "  brivel-quit", "Правка:", "  Отменить", "  Повторить", "  ",
                                             "  Вырезать", "  Скопировать", "  Вставить", "  Выделить всё", "Окно:",
                                             "  Свернуть", "  Закрыть окно"}));
  // Fifth entry of the first submenu, after three standard items and the separator.
  const MenuItem& quit = menu.submenus[0].items[4];
  EXPECT_EQ(quit.title, "Выйти из Brivel");
  EXPECT_EQ(quit.accelerator, parse_accelerator("CmdOrCtrl+Q"));
  EXPECT_TRUE(quit.accelerator);
}

TEST(AppMenu, QuitGoesToTheActionSinkAndNothingElseDoes) {
  DesktopFixture app;
  app.shell().choose_menu_item("brivel-quit");  // no sink yet: nothing
  install_action_sink(app.shell(), app.sink());
  app.shell().choose_menu_item("brivel-quit");
  // One letter short of the real identifier: a prefix must not count as a match.
  on_app_menu_event(app.shell(), MenuEvent{"brivel-qui"});
  on_app_menu_event(app.shell(), MenuEvent{""});
  EXPECT_EQ(app.actions(), std::vector<std::string>{"quit"});
  // From here the store can no longer be locked, so the next click adds no second "quit".
  app.state().poison();
  app.shell().choose_menu_item("brivel-quit");
  EXPECT_EQ(app.actions(), std::vector<std::string>{"quit"});
}

TEST(AppMenu, CommandQWithUnsavedChangesReachesThePageThroughTheQuitGate) {
  DesktopFixture app;
  app.open_ready_window();
  // Unsaved changes are what make the gate refuse and ask the page instead.
  app.with_store([](Store& s) { s.dirty = true; });
  app.shell().choose_menu_item("brivel-quit");
  ASSERT_EQ(app.actions(), std::vector<std::string>{"quit"});
  // The controller answers "quit" by asking the gate (no operation runs here).
  EXPECT_FALSE(may_quit(app.shell()));
  EXPECT_EQ(app.shell().emitted(), (std::vector<FakeShell::Emitted>{{"quit-requested", "null"}}));
}

}  // namespace
}  // namespace brivel::desktop
