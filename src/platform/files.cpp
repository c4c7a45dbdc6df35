#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <string>

#include <fmt/core.h>

namespace brivel::platform {
namespace {

constexpr int kNameAttempts = 128;

std::string random_suffix() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string suffix(6, ' ');
  for (char& c : suffix) c = kAlphabet[pick(engine)];
  return suffix;
}

struct TempFile {
  int fd = -1;
  std::filesystem::path path;
};

// A new file that did not exist before (exclusive creation), 0600 whatever the umask allows.
Result<TempFile> create_temp_file(const std::filesystem::path& folder) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = folder / (".tmp" + random_suffix());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, std::move(path)};
    if (errno != EEXIST || attempt + 1 >= kNameAttempts) {
      return fail(Error::last_system(" at path " + path.string()));
    }
  }
}

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_system(" at path " + path.string()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> set_mode(int fd, mode_t mode) {
  while (fchmod(fd, mode) != 0) {
    if (errno != EINTR) return fail(Error::last_system());
  }
  return {};
}

Result<void> rename_onto(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return fail(Error::last_system());
  return {};
}

// A rename is an entry of the folder: only flushing the folder makes it survive a power loss.
Result<void> flush_folder(const std::filesystem::path& folder) {
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_system());
  Result<void> flushed = full_fsync(fd);
  close(fd);
  return flushed;
}

bool has_no_parent(const std::filesystem::path& target) {
  return target.empty() || (target.has_root_directory() && target.relative_path().empty());
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                                   bool durable) {
  if (has_no_parent(target)) return fail("Нет каталога");
  const std::filesystem::path folder = target.parent_path();
  Result<TempFile> temp = create_temp_file(folder);
  if (!temp) return fail(temp.error());

  Result<void> done = set_mode(temp->fd, mode);
  if (done) done = write_all(temp->fd, bytes, temp->path);
  if (done && durable) done = full_fsync(temp->fd);
  if (done) done = rename_onto(temp->path, target);
  if (!done) unlink(temp->path.c_str());
  close(temp->fd);
  if (done && durable) done = flush_folder(folder);
  return done;
}

Result<void> write_file_plainly(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::last_system());
  Result<void> written = write_all(fd, bytes, path);
  if (close(fd) != 0 && written) return fail(Error::last_system());
  return written;
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a pipe without writer or a device from blocking the open itself.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_system());
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    Error error = Error::last_system();
    close(fd);
    return fail(std::move(error));
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return fail(fmt::format("Ожидался обычный файл {}", path.string()));
  }
  std::string content;
  std::array<char, 65'536> buffer;
  while (content.size() <= kMaxReadSize) {
    const std::size_t want = std::min(buffer.size(), kMaxReadSize + 1 - content.size());
    const ssize_t got = read(fd, buffer.data(), want);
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
  if (content.size() > kMaxReadSize) return fail(fmt::format("Файл {} слишком большой", path.string()));
  return content;
}

Result<void> ensure_root_directory(const std::filesystem::path& path, mode_t mode) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return fail(Error::last_system());
    // Created with its final mode, so it is never looser than asked, even for a moment; the umask
    // can only take bits away, which the chmod puts back.
    if (mkdir(path.c_str(), mode & 07777) != 0) return fail(Error::last_system());
    if (chmod(path.c_str(), mode) != 0) return fail(Error::last_system());
    return {};
  }
  const bool safe = S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!safe) return fail(fmt::format("Небезопасный каталог {}", path.string()));
  return {};
}

}  // namespace brivel::platform
