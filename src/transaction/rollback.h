#pragma once
// Undoing a switch: the rollback walks the switch journal and removes each recorded change that
// still looks like the system's own, keeps and reports the rest, and closes the journal only when
// everything is undone. Around it the helper's modes "off"/"reset" (reset_switch) and "prepare"
// (prepare_switch), and the routing service's crash recovery (recover_switch_journal). The
// rollback writes its warning lines, and reset_switch its report lines, on standard output for the
// application. Runs on the calling thread; the rollback cannot be cancelled, only its own 10 s
// deadline bounds it.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "settings/model/journal.h"

namespace brivel::transaction {

inline constexpr std::string_view kResetMarker = "BRIVEL_RESET";
inline constexpr std::string_view kResetIncompleteText = "Сброс не завершён";
inline constexpr std::string_view kNoJournalText =
    "Активного журнала Brivel нет. Сбрасывать нечего; подключения и сторонние правила не изменены.";
inline constexpr std::string_view kResetDoneText = "Изменения Brivel сброшены. Состояние Amnezia не изменялось.";

// Requires: the caller holds the operation lock. `stop_cisco` also stops the journal's Cisco
// service (a failure only warns); `keep_corporate_dns` leaves the removed DNS override removed and
// the journal open in phase "corporate-dns".
Result<void> rollback_journal(const std::filesystem::path& folder, settings::Journal& journal, bool stop_cisco,
                              bool keep_corporate_dns);

Result<void> reset_switch(uid_t uid);
Result<void> prepare_switch(uid_t uid, const config::Config& profile);
Result<void> recover_switch_journal(uid_t uid);

}  // namespace brivel::transaction
