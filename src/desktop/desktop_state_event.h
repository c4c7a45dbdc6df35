#pragma once
// The two events the controller sends the page: "desktop-state" with the Snapshot, only when it
// changed since the last one sent, and "open-journal". Main thread; the Store's lock is held for the
// busy copy, the comparison and the replacement only, never while the event is built or sent.
#include "desktop/shell/shell.h"
#include "settings/model/page_snapshot.h"

namespace brivel::desktop {

inline constexpr std::string_view kDesktopStateEvent = "desktop-state";
inline constexpr std::string_view kOpenJournalEvent = "open-journal";

void emit_desktop_state(Shell& shell, settings::Snapshot snapshot);
Result<void> emit_open_journal(Shell& shell);

}  // namespace brivel::desktop
