#pragma once
// The operation lock: one switching operation at a time for all users of the Mac. An exclusive,
// non-blocking flock on "operation.lock" in the base journal folder, which records the holder's
// process id, plus the refusal while another user's journal is open. The guard is owned by the one
// operation that took it; move-only, not shared between threads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brivel::transaction {

inline constexpr std::string_view kOperationLockFile = "operation.lock";
inline constexpr std::string_view kOperationBusyText = "Другое переключение ещё выполняется";
inline constexpr std::string_view kOtherUserText =
    "Настройками Pathmere сейчас управляет другой пользователь этого Mac";

// What the file records: the holder's process id on the first line and, since holders record them,
// the boot it ran in and its start time on the next two. A record without them is an older holder's;
// more than three lines is not a holder's record unless the whole is one number.
struct LockHolder {
  std::optional<std::int32_t> pid;
  std::optional<std::string> boot;
  std::optional<std::string> start;

  bool operator==(const LockHolder&) const = default;
};
LockHolder parse_lock_holder(std::string_view recorded);
// The record's text: one line each, an absent boot an empty line when a start follows.
std::string lock_holder_text(const LockHolder& holder);

// Holds the lock while it lives. Ending it (any way out, unwinding included) empties the file,
// unlocks it and closes it; a holder killed instead leaves its process id behind.
class [[nodiscard]] OperationLock {
 public:
  explicit OperationLock(int fd) : fd_(fd) {}
  OperationLock(OperationLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OperationLock& operator=(OperationLock&&) = delete;
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;
  ~OperationLock();

 private:
  int fd_;
};

// Takes the lock in the parent of the per-user journal folder `user_folder`: fails with
// kOperationBusyText while another open of the file holds it or its recorded holder still runs,
// with kOtherUserText while another user's folder holds "state.json", with "Ожидался обычный файл"
// for anything but a regular file (a pipe never blocks it), and with the system's error when the
// file cannot be opened (a symbolic link never is), read or written.
// The file records the holder's process id and, on the next lines, the boot it ran in and when it
// started (platform::boot_identity, platform::process_start_identity). A recorded holder counts only
// as another live process of this boot that started then: our own pid, one recorded before a
// restart, a pid given again to a newer process, or a zombie's, is stale since the flock is ours.
Result<OperationLock> acquire_operation_lock(const std::filesystem::path& user_folder);

}  // namespace brivel::transaction
