#include "transaction/operation_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "core/text.h"

namespace brivel::transaction {
namespace {

void truncate_to_empty(int fd) {
  while (ftruncate(fd, 0) != 0 && errno == EINTR) {
  }
}

Result<std::string> read_rest(int fd) {
  std::string content;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got == 0) return content;
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_system());
    }
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_system());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// A signed 32-bit decimal number with an optional sign, or nothing.
std::optional<std::int32_t> parse_pid(std::string_view text) {
  text = text::trim(text);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// EPERM also means the process exists; only a missing process lets the lock be taken over.
bool is_running(std::int32_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Another user's open journal: a real folder (never a link) beside ours holding "state.json".
Result<void> check_other_users(const std::filesystem::path& base, const std::filesystem::path& own) {
  std::error_code error;
  std::filesystem::directory_iterator entries(base, error);
  if (error) return fail(Error::system(error.value()));
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::directory_entry& entry = *entries;
    if (entry.path() == own) continue;
    const std::filesystem::file_type type = entry.symlink_status(error).type();
    if (error) return fail(Error::system(error.value()));
    if (type != std::filesystem::file_type::directory) continue;
    struct stat info {};
    if (stat((entry.path() / "state.json").c_str(), &info) == 0) return fail(std::string(kOtherUserText));
  }
  if (error) return fail(Error::system(error.value()));
  return {};
}

}  // namespace

OperationLock::~OperationLock() {
  if (fd_ < 0) return;
  truncate_to_empty(fd_);
  flock(fd_, LOCK_UN);
  close(fd_);
}

Result<OperationLock> acquire_operation_lock(const std::filesystem::path& user_folder) {
  std::filesystem::path own = user_folder.lexically_normal();
  if (!own.has_filename()) own = own.parent_path();
  const std::filesystem::path base = own.parent_path();
  const std::filesystem::path lock_path = base / kOperationLockFile;

  const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::last_system());
  // Until the file is ours to rewrite, a refusal closes it and leaves its content alone.
  auto refuse = [fd](Error error) {
    close(fd);
    return std::unexpected(std::move(error));
  };
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return refuse(Error::message(std::string(kOperationBusyText)));

  Result<std::string> recorded = read_rest(fd);
  if (!recorded) return refuse(recorded.error());
  if (!text::is_valid_utf8(*recorded)) return refuse(Error::system(EILSEQ));
  // The flock alone cannot see a holder whose lock the kernel dropped while it still runs.
  if (std::optional<std::int32_t> pid = parse_pid(*recorded); pid && *pid > 1 && is_running(*pid)) {
    return refuse(Error::message(std::string(kOperationBusyText)));
  }

  while (ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return refuse(Error::last_system());
  }
  if (lseek(fd, 0, SEEK_SET) != 0) return refuse(Error::last_system());
  OperationLock lock(fd);
  Result<void> written = write_all(fd, std::to_string(getpid()) + "\n");
  if (!written) return fail(written.error());

  Result<void> alone = check_other_users(base, own);
  if (!alone) return fail(alone.error());
  return lock;
}

}  // namespace brivel::transaction
