#pragma once
// The application menu as data: the shell turns it into the platform's menu bar once, when the
// application is built, and reports every chosen custom item by its id on the main thread.
// Plain values.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivel::desktop {

// A key equivalent: "CmdOrCtrl+Q" is Command-Q on a Mac, Control-Q elsewhere.
struct Accelerator {
  bool command_or_control = false;
  bool shift = false;
  bool alt = false;
  char key = 0;  // upper-case letter or digit

  bool operator==(const Accelerator&) const = default;
};
// Modifiers "CmdOrCtrl"/"CommandOrControl"/"Cmd"/"Ctrl", "Shift", "Alt"/"Option", then one letter or
// digit, joined by "+"; anything else is nullopt.
std::optional<Accelerator> parse_accelerator(std::string_view text);

struct MenuItem {
  // Standard kinds are the platform's own items: they act by themselves and are never reported.
  enum class Kind {
    Custom, Separator, Hide, HideOthers, ShowAll, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, CloseWindow
  };
  Kind kind = Kind::Custom;
  std::string title;
  std::string id;  // Custom only
  bool enabled = true;
  std::optional<Accelerator> accelerator;  // Custom only; standard items take the platform's

  bool operator==(const MenuItem&) const = default;
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;

  bool operator==(const Submenu&) const = default;
};

struct Menu {
  std::vector<Submenu> submenus;

  bool operator==(const Menu&) const = default;
};

struct MenuEvent {
  std::string id;  // the chosen custom item's id
};

}  // namespace brivel::desktop
