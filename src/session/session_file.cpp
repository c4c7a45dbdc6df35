/*
 * Reads, saves and removes the session record in the user's data folder. Each operation works out
 * the path anew and stops with that error if the folder cannot be determined. Parsing and
 * formatting are left to the settings model, and file access to the platform layer.
 */
#include "session/session_file.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "platform/sysroot_files.h"
#include "profiles/profile_store.h"

namespace brivel::session {
namespace {

Result<std::filesystem::path> session_path() {
  Result<std::filesystem::path> folder = profiles::user_data_dir();
  if (!folder) return folder;
  return *folder / kSessionFile;
}

}  // namespace

Result<std::optional<settings::Session>> read_session() {
  Result<std::filesystem::path> path = session_path();
  if (!path) return fail(path.error());
  Result<std::string> bytes = platform::read_regular_file(*path);
  if (!bytes) {
    // Only ENOENT means that no session exists. Any other read error is passed on, so an
    // unreadable record is not mistaken for an absent one.
    if (bytes.error().os_error() == ENOENT) return std::optional<settings::Session>();
    return fail(bytes.error());
  }
  Result<settings::Session> session = settings::parse_session(*bytes);
  if (!session) return fail(session.error());
  return std::optional<settings::Session>(std::move(*session));
}

Result<void> save_session(const settings::Session& session) {
  Result<std::filesystem::path> path = session_path();
  if (!path) return fail(path.error());
  return platform::write_file_atomically(*path, settings::serialize_session_pretty(session), 0600, true);
}

Result<void> remove_session() {
  Result<std::filesystem::path> path = session_path();
  if (!path) return fail(path.error());
  Result<void> removed = platform::remove_file(*path);
  // Not found already is the wanted end state, which makes a repeated removal succeed.
  if (!removed && !removed.error().is_not_found()) return removed;
  return {};
}

}  // namespace brivel::session
