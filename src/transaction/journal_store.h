#pragma once
// The switch journal store: the journal folder "/Library/Application Support/Pathmere" (root, 0700,
// shared by all users and holding the operation lock) with one folder per uid, and in it the open
// journal "state.json" and the archive "last-session.json" of the last finished one. Only the root
// side calls it, and only under the operation lock; stateless, so any thread may call.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "settings/model/journal.h"

namespace brivel::transaction {

inline constexpr std::string_view kJournalBaseFolder = "/Library/Application Support/Pathmere";
inline constexpr std::string_view kJournalFile = "state.json";
inline constexpr std::string_view kArchivedJournalFile = "last-session.json";
inline constexpr std::string_view kUnknownVersionText = "Неизвестная версия резервной копии";

// The per-user journal folder (the path actually opened), creating the base folder and it with mode
// 0700 when missing (two processes creating them at once both succeed). An existing one must be a real root-owned folder nobody else can write, else
// "Небезопасный каталог {macOS path}".
Result<std::filesystem::path> journal_dir(uid_t uid);

// The open journal of `user_folder`, none when it has no "state.json". A journal the reader refuses
// fails with the reader's message, one of another version with kUnknownVersionText; anything but a
// regular file (a pipe, a device) with "Ожидался обычный файл", without blocking. A final link is
// followed; more than 64 MiB is refused.
Result<std::optional<settings::Journal>> read_journal(const std::filesystem::path& user_folder);

// Replaces "state.json" whole (mode 0600) and flushes it to disk before returning, so the change it
// records can be made only once the journal would survive a crash. Removes first the temporary
// files that killed writers left in the folder.
Result<void> write_journal(const std::filesystem::path& user_folder, const settings::Journal& journal);

// Closes the switch: sets the phase to "off", writes the journal, then moves it onto
// "last-session.json" and flushes the folder. A failed write renames nothing; a failed rename
// leaves it open in phase "off".
Result<void> finish_journal(const std::filesystem::path& user_folder, settings::Journal& journal);

// Test seam: while installed, `observer` is called in the writing process just before each
// write_journal (with false) and just after a successful one (with true), so a reliability test
// can end an operation at every journal write. Process-wide; install it before starting the work.
class ScopedJournalWriteObserver {
 public:
  explicit ScopedJournalWriteObserver(std::function<void(bool written)> observer);
  ~ScopedJournalWriteObserver();
  ScopedJournalWriteObserver(const ScopedJournalWriteObserver&) = delete;
  ScopedJournalWriteObserver& operator=(const ScopedJournalWriteObserver&) = delete;

 private:
  std::function<void(bool)> previous_;
};

}  // namespace brivel::transaction
