#pragma once
// Test support for the control channel: a socket folder anyone may reach, and child processes that
// play a peer under another uid (SO_PEERCRED reports the uid a socket was made under, so the other
// side must really be another process). Children use plain system calls only. Tests only.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace brivel::operation::testing {

// A temporary folder that every user may enter; removed with its content.
class OpenFolder {
 public:
  OpenFolder() {
    std::string pattern = "/tmp/brivel-test-XXXXXX";
    path_ = mkdtemp(pattern.data());
    chmod(path_.c_str(), 0777);
  }
  ~OpenFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline bool fill_address(sockaddr_un& address, const std::string& path) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

// Becomes `uid` (with the group of the same number); a process that already is `uid` stays as it is.
inline bool drop_to(uid_t uid) {
  if (getuid() == uid && geteuid() == uid) return true;
  return setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

// Reads until the stream ends or nothing comes for `wait_ms`, then writes "<bytes>|<ending>" to
// `report_fd`: ending 'E' end of stream, 'T' nothing more within the wait, 'F' a failure.
// No allocation: it runs in a forked child.
inline void report_until_end(int fd, int wait_ms, int report_fd) {
  char bytes[64];
  std::size_t count = 0;
  char ending = 'F';
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, wait_ms);
    if (ready == 0) {
      ending = 'T';
      break;
    }
    char byte = 0;
    const ssize_t got = ready > 0 ? read(fd, &byte, 1) : -1;
    if (got == 1 && count < sizeof bytes) {
      bytes[count++] = byte;
      continue;
    }
    ending = got == 0 ? 'E' : 'F';
    break;
  }
  (void)!write(report_fd, bytes, count);
  (void)!write(report_fd, "|", 1);
  (void)!write(report_fd, &ending, 1);
}

// Runs `body(report_fd)` in a child process under `uid`; the child writes its findings to
// report_fd. Returns the child's pid and the read end of the report pipe.
template <typename Body>
std::pair<pid_t, int> spawn_peer(uid_t uid, Body body) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {-1, -1};
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    if (!drop_to(uid)) _exit(90);
    body(ends[1]);
    _exit(0);
  }
  close(ends[1]);
  return {pid, ends[0]};
}

// Everything the child wrote, once it has ended.
inline std::string collect(std::pair<pid_t, int> child) {
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = read(child.second, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(child.second);
  int status = 0;
  waitpid(child.first, &status, 0);
  return text;
}

// A peer under `uid` that connects to `path` and reports what it read ("<bytes>|<ending>").
inline std::pair<pid_t, int> connect_as(uid_t uid, const std::string& path, int wait_ms = 3000) {
  sockaddr_un address;
  fill_address(address, path);
  return spawn_peer(uid, [address, wait_ms](int report_fd) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      (void)!write(report_fd, "|connect-failed", 15);
      return;
    }
    report_until_end(fd, wait_ms, report_fd);
  });
}

// The application's end played under `uid`: listens on `path`, writes "R" to the report once
// listening, accepts one connection, then sends `first` (none when it is 0, or closes at once when
// it is 'X') and reports what came back until the helper ends. Wait for the "R" with wait_ready.
inline std::pair<pid_t, int> listen_as(uid_t uid, const std::string& path, char first, int wait_ms = 5000) {
  sockaddr_un address;
  fill_address(address, path);
  return spawn_peer(uid, [address, first, wait_ms](int report_fd) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4) != 0) {
      (void)!write(report_fd, "F", 1);
      return;
    }
    (void)!write(report_fd, "R", 1);
    const int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    if (first == 'X') return;
    if (first != 0) (void)!send(connection, &first, 1, MSG_NOSIGNAL);
    report_until_end(connection, wait_ms, report_fd);
  });
}

// True once the child wrote its "R".
inline bool wait_ready(const std::pair<pid_t, int>& child) {
  char byte = 0;
  return read(child.second, &byte, 1) == 1 && byte == 'R';
}

}  // namespace brivel::operation::testing
