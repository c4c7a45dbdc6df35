#include "sim/world.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "core/text.h"
#include "platform/files.h"

namespace brivel::sim {
namespace {

// Holds an flock on ".sim/world.lock" for its life.
class WorldLock {
 public:
  static Result<WorldLock> take(const std::filesystem::path& sysroot, int operation) {
    std::error_code ec;
    std::filesystem::create_directories(sysroot / ".sim", ec);
    if (ec) return fail(Error::system(ec.value(), " at path " + (sysroot / ".sim").string()));
    const std::filesystem::path path = sysroot / ".sim" / "world.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // A caller who may not write the lock file (an ordinary user, or a program that sudo -u made
    // another user, in a sysroot made by root) locks through a read-only descriptor: flock does not
    // care how the file was opened.
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::last_system(" at path " + path.string()));
    while (::flock(fd, operation) != 0) {
      if (errno == EINTR) continue;
      Error error = Error::last_system(" at path " + path.string());
      ::close(fd);
      return fail(error);
    }
    return WorldLock(fd);
  }
  WorldLock(WorldLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WorldLock(const WorldLock&) = delete;
  WorldLock& operator=(const WorldLock&) = delete;
  WorldLock& operator=(WorldLock&&) = delete;
  ~WorldLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit WorldLock(int fd) : fd_(fd) {}
  int fd_;
};

Result<World> read_unlocked(const std::filesystem::path& sysroot) {
  Result<std::string> text = platform::read_regular_file(world_file(sysroot));
  if (!text) {
    if (text.error().os_error() == ENOENT) return World{};
    return fail(std::move(text.error()).context("cannot read the simulated world " + world_file(sysroot).string()));
  }
  Result<World> world = json::read_record<World>(*text);
  if (!world) {
    return fail(std::move(world.error()).context("cannot read the simulated world " + world_file(sysroot).string()));
  }
  return world;
}

// A user let into a world made by another (a test opens ".sim" and the world file to the user)
// writes it in place, under the lock: a replacing file would be the user's, and the platform
// recognises a simulated Mac only by a world file of the root folder's owner.
Result<void> write_in_place(const std::filesystem::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_system(" at path " + file.string()));
  Result<void> written = platform::write_all(fd, text);
  ::close(fd);
  return written;
}

Result<void> write_unlocked(const std::filesystem::path& sysroot, const World& world) {
  const std::filesystem::path file = world_file(sysroot);
  struct stat current {};
  const bool exists = ::lstat(file.c_str(), &current) == 0 && S_ISREG(current.st_mode);
  if (exists && current.st_uid != ::geteuid() && ::access(file.c_str(), W_OK) == 0) {
    Result<void> written = write_in_place(file, json::write_record_pretty(world) + "\n");
    if (!written) return fail(std::move(written.error()).context("cannot write the simulated world " + file.string()));
    return {};
  }
  // The mode a test gave the world stays with it.
  const mode_t mode = exists ? (current.st_mode & 07777) : 0644;
  Result<void> written = platform::write_file_atomically(file, json::write_record_pretty(world) + "\n", mode, false);
  if (!written) {
    return fail(std::move(written.error()).context("cannot write the simulated world " + world_file(sysroot).string()));
  }
  return {};
}

// The bytes a text takes in the pretty world file: quotes, escapes and the indentation and comma
// around it. Valid UTF-8 is written as is; control characters take up to six bytes.
std::size_t written_size(std::string_view text) {
  std::size_t size = 16;
  for (char c : text) size += (c == '"' || c == '\\') ? 2 : static_cast<unsigned char>(c) < 0x20 ? 6 : 1;
  return size;
}

std::size_t written_size(const Call& call) {
  std::size_t size = 64 + written_size(call.program);
  for (const std::string& arg : call.args) size += written_size(arg);
  return size;
}

}  // namespace

void World::log_call(const std::string& program, const std::vector<std::string>& args) {
  Call call{text::decode_lossy(program), {}};
  std::size_t size = written_size(call);
  for (const std::string& arg : args) {
    std::string text = text::decode_lossy(arg);
    if (size + written_size(text) > kMaxLoggedCallBytes) {
      call.args.emplace_back("[cut by the simulated Mac]");
      break;
    }
    size += written_size(text);
    call.args.push_back(std::move(text));
  }
  calls.push_back(std::move(call));
  std::size_t total = 0;
  std::size_t keep = 0;
  for (auto it = calls.rbegin(); it != calls.rend() && keep < kMaxLoggedCalls; ++it, ++keep) {
    total += written_size(*it);
    if (total > kMaxCallLogBytes) break;
  }
  calls.erase(calls.begin(), calls.end() - static_cast<std::ptrdiff_t>(keep));
}

std::vector<Call> World::calls_to(std::string_view program) const {
  std::vector<Call> found;
  for (const Call& call : calls) {
    if (call.program == program) found.push_back(call);
  }
  return found;
}

std::filesystem::path world_file(const std::filesystem::path& sysroot) { return sysroot / ".sim" / "world.json"; }

Result<void> mark_simulated_mac(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path file = world_file(folder);
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) return {};
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(Error::system(ec.value(), " at path " + folder.string()));
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename() != ".sim") {
      return fail(fmt::format("{} is not empty and not a simulated Mac", folder.string()));
    }
  }
  if (ec) return fail(Error::system(ec.value(), " at path " + folder.string()));
  std::filesystem::create_directories(folder / ".sim", ec);
  if (ec) return fail(Error::system(ec.value(), " at path " + (folder / ".sim").string()));
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST ? Result<void>() : fail(Error::last_system(" at path " + file.string()));
  const std::string text = json::write_record_pretty(World{}) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) return fail(Error::system(EIO, " at path " + file.string()));
  return {};
}

Result<World> read_world(const std::filesystem::path& sysroot) {
  Result<WorldLock> lock = WorldLock::take(sysroot, LOCK_SH);
  if (!lock) return fail(lock.error());
  return read_unlocked(sysroot);
}

Result<void> write_world(const std::filesystem::path& sysroot, const World& world) {
  Result<WorldLock> lock = WorldLock::take(sysroot, LOCK_EX);
  if (!lock) return fail(lock.error());
  return write_unlocked(sysroot, world);
}

Result<void> update_world(const std::filesystem::path& sysroot, const std::function<void(World&)>& change) {
  Result<WorldLock> lock = WorldLock::take(sysroot, LOCK_EX);
  if (!lock) return fail(lock.error());
  Result<World> world = read_unlocked(sysroot);
  if (!world) return fail(world.error());
  change(*world);
  return write_unlocked(sysroot, *world);
}

}  // namespace brivel::sim
