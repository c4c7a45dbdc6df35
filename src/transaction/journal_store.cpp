#include "transaction/journal_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "platform/files.h"
#include "platform/sysroot_files.h"
#include "platform/system_path.h"

namespace brivel::transaction {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kJournalMode = 0600;

// A journal carries three copies of "/etc/hosts", which may be a large blocking list: the bound
// is far above any real journal and only stops what is endless (a device behind a link).
constexpr std::size_t kMaxJournalSize = 64 * platform::kMaxReadSize;

// The check's own refusal names the folder as the Mac knows it, not where the simulation keeps it.
Result<void> ensure_journal_folder(const std::filesystem::path& mac_path) {
  Result<void> ensured = platform::ensure_root_directory(platform::system_path(mac_path), kFolderMode);
  if (!ensured && !ensured.error().os_error()) return fail(fmt::format("Небезопасный каталог {}", mac_path.string()));
  return ensured;
}

std::function<void(bool)>& journal_write_observer() {
  static std::function<void(bool)> observer;
  return observer;
}

}  // namespace

Result<std::filesystem::path> journal_dir(uid_t uid) {
  const std::filesystem::path base(kJournalBaseFolder);
  const std::filesystem::path user_folder = base / std::to_string(uid);
  if (Result<void> ensured = ensure_journal_folder(base); !ensured) return fail(ensured.error());
  if (Result<void> ensured = ensure_journal_folder(user_folder); !ensured) return fail(ensured.error());
  return platform::system_path(user_folder);
}

Result<std::optional<settings::Journal>> read_journal(const std::filesystem::path& user_folder) {
  const std::filesystem::path file = user_folder / kJournalFile;
  // Non-blocking and regular only: a pipe in its place must not hold the helper up.
  Result<std::string> bytes = platform::read_bounded_file(file, kMaxJournalSize, platform::FinalLink::Follow);
  if (!bytes) {
    // Only a journal that is not there means nothing to undo; any other failure must not hide one.
    if (bytes.error().is_not_found()) return std::optional<settings::Journal>();
    return fail(bytes.error());
  }
  Result<settings::Journal> journal = settings::parse_journal(*bytes);
  if (!journal) return fail(journal.error());
  if (journal->version != 1) return fail(std::string(kUnknownVersionText));
  return std::optional<settings::Journal>(std::move(*journal));
}

Result<void> write_journal(const std::filesystem::path& user_folder, const settings::Journal& journal) {
  // Only one writer works here at a time (the operation lock), so a temporary file left in the
  // folder belongs to a writer that was killed before its rename.
  if (Result<void> swept = platform::remove_temporary_files(user_folder); !swept) return swept;
  if (journal_write_observer()) journal_write_observer()(false);
  Result<void> written = platform::write_file_atomically(user_folder / kJournalFile, settings::serialize_journal(journal),
                                                         kJournalMode, true);
  if (written && journal_write_observer()) journal_write_observer()(true);
  return written;
}

Result<void> finish_journal(const std::filesystem::path& user_folder, settings::Journal& journal) {
  journal.phase = settings::phase::kOff;
  if (Result<void> written = write_journal(user_folder, journal); !written) return written;
  Result<void> moved = platform::rename_in_folder(user_folder / kJournalFile, user_folder / kArchivedJournalFile);
  if (!moved) return moved;
  // The archive is what says the switch is closed: the rename must survive a power loss too.
  return platform::flush_folder(user_folder);
}

ScopedJournalWriteObserver::ScopedJournalWriteObserver(std::function<void(bool written)> observer)
    : previous_(std::exchange(journal_write_observer(), std::move(observer))) {}

ScopedJournalWriteObserver::~ScopedJournalWriteObserver() { journal_write_observer() = std::move(previous_); }

}  // namespace brivel::transaction
