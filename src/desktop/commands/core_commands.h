#pragma once
// The commands whose bodies belong to the command layer itself: ui_ready, set_dirty, save_rules,
// run_action, get_snapshot, confirm_quit, copy_diagnostics and refresh_autostart. All inline.
#include <functional>
#include <string_view>

#include "desktop/commands/command_table.h"
#include "settings/model/autostart_status.h"

namespace brivel::desktop {

inline constexpr std::string_view kBusyText = "Дождитесь завершения текущей операции.";
inline constexpr std::string_view kStartingText = "Приложение ещё запускается.";
inline constexpr std::string_view kRulesChangedText = "Правила изменились на диске. Откройте настройки заново.";
inline constexpr std::string_view kLoadSettingsFirstText = "Сначала загрузите настройки.";
inline constexpr std::string_view kNoDiagnosticsText = "Диагностика пока недоступна.";
inline constexpr std::string_view kCopyFailedText = "Не удалось скопировать отчёт.";

struct CorePorts {
  // Start at login as the page sees it; never fails. refresh_autostart is left out while empty.
  std::function<settings::AutostartStatus()> read_autostart_status;
};

void add_core_commands(CommandTable& table, CorePorts ports);

}  // namespace brivel::desktop
