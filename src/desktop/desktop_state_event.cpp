/*
 * Sends the controller's state to the page. emit_desktop_state first decides under the Store's
 * lock whether the snapshot is news and records it, then serializes its own copy after the lock is
 * released.
 */
#include "desktop/desktop_state_event.h"

#include <string>
#include <utility>

#include "desktop/store.h"

namespace brivel::desktop {

namespace {
// Equal JSON values mean unchanged; a Snapshot that cannot be turned into one counts as changed.
bool same_state(const settings::Snapshot& a, const settings::Snapshot& b) {
  Result<json::Value> left = settings::snapshot_to_value(a);
  Result<json::Value> right = settings::snapshot_to_value(b);
  return left && right && *left == *right;
}
}  // namespace

void emit_desktop_state(Shell& shell, settings::Snapshot snapshot) {
  {
    auto store = desktop_state(shell).lock();
    if (!store) return;
    Store& s = **store;
    // Set before the early return, so the Store's busy is refreshed even when nothing is sent.
    s.busy = snapshot.busy;
    // With no earlier snapshot there is nothing to compare, so the first is sent.
    if (s.last_snapshot && same_state(*s.last_snapshot, snapshot)) return;
    s.last_snapshot = snapshot;
  }
  std::string json;
  json.reserve(128);
  settings::serialize_snapshot(snapshot, json);
  (void)shell.emit(kDesktopStateEvent, std::move(json));
}

Result<void> emit_open_journal(Shell& shell) { return shell.emit(kOpenJournalEvent, "null"); }

}  // namespace brivel::desktop
