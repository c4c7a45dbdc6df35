/*
 * Creates /etc/hosts in a sysroot and prepares a run of the host's diff3 on files opened beneath
 * the sysroot. For diff3, each argument is first mapped to a sysroot path, then opened and checked
 * to be a regular file. The open descriptors, not the paths, are handed on: their numbers become
 * /dev/fd names in the argv of the reply. They therefore have to stay open until this process
 * executes that argv.
 */
#include "sim/system_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "platform/sysroot_files.h"
#include "platform/system_path.h"
#include "platform/unique_fd.h"

namespace brivel::sim {
namespace {

// write may take fewer bytes than asked, so the rest is offered again until nothing is left; a
// call interrupted by a signal is repeated.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_system());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Compares whole components, so /tmp/mac2/etc does not count as under /tmp/mac. The root itself
// does.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

// The sysroot path that a diff3 argument names, or an error for one that is not a plain absolute path.
Result<std::filesystem::path> mapped_argument(const std::string& argument) {
  const std::filesystem::path path(argument);
  if (!path.is_absolute()) return fail(fmt::format("diff3: {}: only absolute paths are simulated", argument));
  // Checked before lexically_normal below, which would fold ".." away and hide it.
  for (const std::filesystem::path& part : path) {
    if (part == "..") return fail(fmt::format("diff3: {}: the path leaves the simulated Mac", argument));
  }
  const std::filesystem::path& root = platform::sysroot();
  return lies_under(path.lexically_normal(), root) ? path : platform::system_path(path);
}

// Opens the file beneath the sysroot for the real diff3, which inherits the descriptor.
Result<int> open_for_diff3(const std::string& argument) {
  Result<std::filesystem::path> mapped = mapped_argument(argument);
  if (!mapped) return fail(mapped.error());
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the check below
  // can refuse it; a plain open would hang.
  Result<platform::UniqueFd> file = platform::open_path(*mapped, O_RDONLY | O_NONBLOCK);
  if (!file) return fail(std::move(file.error()).context(fmt::format("diff3: {}", argument)));
  struct stat info {};
  if (::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(fmt::format("diff3: {}: not a regular file", argument));
  }
  const int fd = file->get();
  // Kept open across exec on purpose: this process becomes the real diff3 right after.
  if (::fcntl(fd, F_SETFD, 0) != 0) return fail(Error::last_system());
  // Ownership is given up only here, so every earlier return closes the file.
  file->release();
  return fd;
}

}  // namespace

Result<void> install_system_files(const std::filesystem::path& sysroot) {
  const std::filesystem::path etc = sysroot / "etc";
  if (::mkdir(etc.c_str(), 0755) != 0 && errno != EEXIST) return fail(Error::last_system(" at path " + etc.string()));
  // mkdir also reports EEXIST for a link or a plain file. O_NOFOLLOW and O_DIRECTORY turn those
  // away.
  platform::UniqueFd folder(::open(etc.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return fail(Error::last_system(" at path " + etc.string()));
  platform::UniqueFd hosts(::openat(folder.get(), "hosts", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!hosts) {
    if (errno == EEXIST) return {};
    return fail(Error::last_system(" at path " + (etc / "hosts").string()));
  }
  // The umask cuts the mode given to openat: with 077 the file would start as 0600.
  if (::fchmod(hosts.get(), 0644) != 0) return fail(Error::last_system(" at path " + (etc / "hosts").string()));
  return write_all(hosts.get(), kMacHosts);
}

Reply diff3(World&, const std::vector<std::string>& args) {
  if (args.size() != 4 || args[0] != "-m") {
    return Reply{"", "usage: diff3 -m MYFILE OLDFILE YOURFILE (only this form is simulated)\n", 64, std::nullopt};
  }
  std::vector<std::string> argv{std::string(kRealDiff3), "-m"};
  std::vector<std::string> files;
  for (std::size_t i = 1; i < args.size(); ++i) {
    Result<int> fd = open_for_diff3(args[i]);
    // diff3's own exit status for trouble.
    if (!fd) return Reply{"", fd.error().chain() + "\n", 2, std::nullopt};
    argv.insert(argv.end(), {"-L", args[i]});
    files.push_back(fmt::format("/dev/fd/{}", *fd));
  }
  // All labels precede all files, in the same order: -m -L A -L B -L C /dev/fd/5 /dev/fd/6
  // /dev/fd/7.
  argv.insert(argv.end(), files.begin(), files.end());
  return Reply{"", "", 0, std::move(argv)};
}

}  // namespace brivel::sim
