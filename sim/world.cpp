#include "sim/world.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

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
    // A program that sudo -u made another user can lock through a read-only descriptor: flock
    // does not care how the file was opened.
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
    return fail(std::move(text.error()).context("cannot read the simulated world"));
  }
  Result<World> world = json::read_record<World>(*text);
  if (!world) return fail(std::move(world.error()).context("cannot read the simulated world"));
  return world;
}

Result<void> write_unlocked(const std::filesystem::path& sysroot, const World& world) {
  Result<void> written = platform::write_file_atomically(world_file(sysroot), json::write_record_pretty(world) + "\n", 0644, false);
  if (!written) return fail(std::move(written.error()).context("cannot write the simulated world"));
  return {};
}

}  // namespace

std::vector<Call> World::calls_to(std::string_view program) const {
  std::vector<Call> found;
  for (const Call& call : calls) {
    if (call.program == program) found.push_back(call);
  }
  return found;
}

std::filesystem::path world_file(const std::filesystem::path& sysroot) { return sysroot / ".sim" / "world.json"; }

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
