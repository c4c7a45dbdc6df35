/*
 * Cuts the text at each "+" from the left, setting one modifier flag per part, until the part with
 * no "+" after it is read as the key.
 */
#include "desktop/shell/menu.h"

#include <cctype>

namespace brivel::desktop {

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator accelerator;
  for (;;) {
    std::size_t plus = text.find('+');
    std::string_view part = text.substr(0, plus);
    if (plus == std::string_view::npos) {
      // An empty or longer last part fails, so "Ctrl+" and "Ctrl+F1" both give nullopt. The casts
      // keep bytes above 127 valid for the <cctype> functions.
      if (part.size() != 1 || !std::isalnum(static_cast<unsigned char>(part[0]))) return std::nullopt;
      accelerator.key = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
      return accelerator;
    }
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Cmd" || part == "Command" || part == "Ctrl" ||
        part == "Control") {
      accelerator.command_or_control = true;
    } else if (part == "Shift") {
      accelerator.shift = true;
    } else if (part == "Alt" || part == "Option") {
      accelerator.alt = true;
    } else {
      return std::nullopt;
    }
    text.remove_prefix(plus + 1);
  }
}

}  // namespace brivel::desktop
