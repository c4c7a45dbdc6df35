#pragma once
// An ordinary account of one test alone (useradd, removed at the end) and a way to run this
// machine's own programs, for the whole-program scenarios.
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace brivel {

// Runs a program of this machine (not of the simulated Mac) and returns its exit status.
inline int run_host(std::vector<std::string> argv) {
  std::vector<char*> words;
  for (std::string& word : argv) words.push_back(word.data());
  words.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, words[0], nullptr, nullptr, words.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An ordinary account of this test alone, with a group of its own, both removed at the end.
class TestUser {
 public:
  TestUser() {
    static std::atomic<int> counter{0};
    name_ = "brve2e" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    // useradd refuses while another one holds the password files; try again briefly. A name left
    // by a killed run of an earlier process with our pid (exit 9: in use) gets a fresh suffix.
    for (int attempt = 0; attempt < 50 && uid_ == 0; ++attempt) {
      const int added = run_host({"/usr/sbin/useradd", "-M", "-U", "-s", "/usr/sbin/nologin", name_});
      if (added == 9) {
        name_ = "brve2e" + std::to_string(getpid()) + "x" + std::to_string(counter++);
        continue;
      }
      if (added == 0) {
        if (const passwd* entry = getpwnam(name_.c_str())) {
          uid_ = entry->pw_uid;
          gid_ = entry->pw_gid;
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  ~TestUser() {
    if (uid_ == 0) return;
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (run_host({"/usr/sbin/userdel", name_}) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (getgrnam(name_.c_str()) != nullptr) run_host({"/usr/sbin/groupdel", name_});
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace brivel
