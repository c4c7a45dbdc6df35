#include "transaction/journal_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "platform/files.h"
#include "platform/system_path.h"

namespace brivel::transaction {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kJournalMode = 0600;

// The whole file however large: a journal carries several copies of "/etc/hosts".
Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_system());
  std::string content;
  std::array<char, 65'536> buffer;
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      Error error = Error::last_system();
      close(fd);
      return fail(std::move(error));
    }
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  close(fd);
  return content;
}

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
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) {
    // Only a journal that is not there means nothing to undo; any other failure must not hide one.
    if (errno == ENOENT) return std::optional<settings::Journal>();
    return fail(Error::last_system());
  }
  Result<std::string> bytes = read_whole_file(file);
  if (!bytes) return fail(bytes.error());
  Result<settings::Journal> journal = settings::parse_journal(*bytes);
  if (!journal) return fail(journal.error());
  if (journal->version != 1) return fail(std::string(kUnknownVersionText));
  return std::optional<settings::Journal>(std::move(*journal));
}

Result<void> write_journal(const std::filesystem::path& user_folder, const settings::Journal& journal) {
  if (journal_write_observer()) journal_write_observer()(false);
  Result<void> written = platform::write_file_atomically(user_folder / kJournalFile, settings::serialize_journal(journal),
                                                         kJournalMode, true);
  if (written && journal_write_observer()) journal_write_observer()(true);
  return written;
}

Result<void> finish_journal(const std::filesystem::path& user_folder, settings::Journal& journal) {
  journal.phase = settings::phase::kOff;
  if (Result<void> written = write_journal(user_folder, journal); !written) return written;
  const std::filesystem::path open_file = user_folder / kJournalFile;
  const std::filesystem::path archive = user_folder / kArchivedJournalFile;
  if (std::rename(open_file.c_str(), archive.c_str()) != 0) return fail(Error::last_system());
  return {};
}

ScopedJournalWriteObserver::ScopedJournalWriteObserver(std::function<void(bool written)> observer)
    : previous_(std::exchange(journal_write_observer(), std::move(observer))) {}

ScopedJournalWriteObserver::~ScopedJournalWriteObserver() { journal_write_observer() = std::move(previous_); }

}  // namespace brivel::transaction
