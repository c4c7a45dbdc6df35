#pragma once
// The application's record of a running joint session: "session.json" in the per-user data folder,
// replaced whole (mode 0600) on every save. The root-side switch journal is the authority on what
// was changed; this file only tells a later start that a session exists and whether it must be
// recovered. The controller's thread and a switch's worker call it, never both at once for a user.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "settings/model/service.h"

namespace brivel::session {

inline constexpr std::string_view kSessionFile = "session.json";

// None when there is no file. A broken file fails with the reader's error and stays as it is.
Result<std::optional<settings::Session>> read_session();
// Through a flushed temporary file renamed over the old one, which a failure leaves untouched.
Result<void> save_session(const settings::Session& session);
// A missing file counts as removed.
Result<void> remove_session();

}  // namespace brivel::session
