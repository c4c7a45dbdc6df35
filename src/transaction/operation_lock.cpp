#include "transaction/operation_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/files.h"
#include "platform/process_facts.h"
#include "platform/sysroot_files.h"
#include "platform/unique_fd.h"

namespace brivel::transaction {
namespace {

namespace fs = std::filesystem;

// A holder records a line or two; a larger file holds no process id worth reading.
constexpr std::size_t kMaxRecordSize = 4096;

void truncate_to_empty(int fd) {
  while (ftruncate(fd, 0) != 0 && errno == EINTR) {
  }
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

// The flock is ours, so a recorded holder is only still at work when it is another live process of
// this boot: our own pid was left by an earlier run of ours (the flock shows it is not holding it),
// a pid from before a restart names some other process now, and so does a pid whose process started
// at another time than the holder (the id was given again) or that is a zombie (the holder is dead).
bool holder_still_running(const LockHolder& holder) {
  if (!holder.pid || *holder.pid <= 1 || *holder.pid == getpid()) return false;
  if (holder.boot) {
    const std::optional<std::string> boot = platform::boot_identity();
    if (boot && *boot != *holder.boot) return false;
  }
  const std::optional<std::string> start = platform::process_start_identity(*holder.pid);
  if (!start) return false;
  return !holder.start || *holder.start == *start;
}

std::string holder_record() {
  const std::optional<std::string> boot = platform::boot_identity();
  const std::optional<std::string> start = platform::process_start_identity(getpid());
  return lock_holder_text({getpid(), boot, boot ? start : std::nullopt});
}

// Another user's open journal: a real folder (never a link) beside ours holding "state.json".
Result<void> check_other_users(const fs::path& base, const fs::path& own) {
  Result<std::vector<std::string>> names = platform::folder_names(base);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    const fs::path entry = base / name;
    if (entry == own) continue;
    Result<struct stat> info = platform::status_of_entry(entry);
    if (!info) return fail(info.error());
    if (!S_ISDIR(info->st_mode)) continue;
    Result<bool> open_journal = platform::path_exists(entry / "state.json");
    if (open_journal && *open_journal) return fail(std::string(kOtherUserText));
  }
  return {};
}

}  // namespace

LockHolder parse_lock_holder(std::string_view recorded) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = recorded; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  while (!lines.empty() && text::trim(lines.back()).empty()) lines.pop_back();
  // More than a pid, a boot and a start line is not a holder's record: the whole must be one number.
  if (lines.size() <= 1 || lines.size() > 3) return {parse_pid(recorded), std::nullopt, std::nullopt};
  auto line = [&](std::size_t index) -> std::optional<std::string> {
    if (index >= lines.size()) return std::nullopt;
    const std::string_view value = text::trim(lines[index]);
    return value.empty() ? std::nullopt : std::optional(std::string(value));
  };
  return {parse_pid(lines[0]), line(1), line(2)};
}

std::string lock_holder_text(const LockHolder& holder) {
  std::string text = holder.pid ? std::to_string(*holder.pid) + "\n" : "\n";
  if (holder.boot || holder.start) text += holder.boot.value_or("") + "\n";
  if (holder.start) text += *holder.start + "\n";
  return text;
}

OperationLock::~OperationLock() {
  if (fd_ < 0) return;
  truncate_to_empty(fd_);
  flock(fd_, LOCK_UN);
  close(fd_);
}

Result<OperationLock> acquire_operation_lock(const fs::path& user_folder) {
  fs::path own = user_folder.lexically_normal();
  if (!own.has_filename()) own = own.parent_path();
  const fs::path base = own.parent_path();
  const fs::path lock_path = base / kOperationLockFile;

  // Non-blocking and regular only: a pipe put in its place must not hold the helper up.
  Result<platform::UniqueFd> opened = platform::open_path(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!opened) return fail(opened.error());
  // Until the file is ours to rewrite, a refusal closes it and leaves its content alone.
  if (Result<void> regular = platform::require_regular_file(opened->get(), lock_path); !regular) {
    return fail(regular.error());
  }
  const int fd = opened->get();
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(std::string(kOperationBusyText));

  struct stat info {};
  if (fstat(fd, &info) != 0) return fail(Error::last_system());
  std::string recorded;
  if (static_cast<std::size_t>(info.st_size) <= kMaxRecordSize) {
    Result<std::string> read = platform::read_to_end(fd, kMaxRecordSize, lock_path);
    if (!read) return fail(read.error());
    recorded = std::move(*read);
  }
  // Garbage names no holder, as an oversized record does: the flock is ours, so the file is too.
  if (!text::is_valid_utf8(recorded)) recorded.clear();
  // The flock alone cannot see a holder whose lock the kernel dropped while it still runs.
  if (holder_still_running(parse_lock_holder(recorded))) return fail(std::string(kOperationBusyText));

  while (ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return fail(Error::last_system());
  }
  if (lseek(fd, 0, SEEK_SET) != 0) return fail(Error::last_system());
  OperationLock lock(opened->release());
  Result<void> written = platform::write_all(fd, holder_record());
  if (!written) return fail(written.error());

  Result<void> alone = check_other_users(base, own);
  if (!alone) return fail(alone.error());
  return lock;
}

}  // namespace brivel::transaction
