/*
 * Runs the record functions against real `sleep` processes and a temporary root, so signals, exit
 * statuses and file modes are the system's own. One test checks that a matching engine is ended,
 * by SIGTERM or, if it ignores that, by SIGKILL. Another plants records that must not lead to a
 * signal and checks that a live process survives each of them. The last covers which pid may
 * remove the record.
 */
#include "domain_routing/engine/engine_process_record.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "domain_routing/routing_folder.h"
#include "platform/process_facts.h"
#include "platform/test_sysroot.h"

namespace brivel::domain_routing::engine {
namespace {

namespace fs = std::filesystem;

// A `sleep` child standing for an engine left by a killed daemon; ended and reaped at the end.
class Sleeper {
 public:
  explicit Sleeper(bool ignore_term = false) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // This must come before execl: an ignored signal stays ignored across exec, whereas a
      // handler would be reset.
      if (ignore_term) ::signal(SIGTERM, SIG_IGN);
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Sleeper() {
    // Once the child has been reaped its pid may belong to another process, so it is neither
    // killed nor waited for again.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string start() const { return platform::process_start_identity(pid_).value_or(""); }
  bool running() {
    if (status_) return false;
    int status = 0;
    // A successful waitpid also reaps the child, and a second wait for it would fail. The status
    // is therefore stored, and later calls answer from it.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = status;
    return false;
  }
  // The signal that ended it, 0 while it runs or when it exited.
  int ended_by() {
    // Called for its side effect: it collects the status if the child has ended since the last
    // look.
    running();
    return status_ && WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class EngineProcessRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(sysroot_.path(kRoutingFolder)); }
  fs::path record_path() const { return sysroot_.path(routing_file(kEngineProcessFile).string()); }
  void write_record(std::string_view text) const { std::ofstream(record_path(), std::ios::binary) << text; }
  // The boot is the current one, so a test can spoil a single part of the record and know which
  // check turned it away. Doubled braces are fmt's escape for literal ones.
  std::string record_of(pid_t pid, std::string_view start) const {
    return fmt::format(R"({{"pid":{},"boot":"{}","start":"{}"}})", pid, platform::boot_identity().value_or(""), start);
  }

  platform::TestSysroot sysroot_;
};

TEST_F(EngineProcessRecordTest, ALeftEngineIsEndedAndItsRecordRemoved) {
  // The second round ignores SIGTERM, so it also waits out the whole first grace period.
  for (const bool ignores_term : {false, true}) {
    SCOPED_TRACE(ignores_term ? "ignores SIGTERM" : "ends on SIGTERM");
    Sleeper engine(ignores_term);
    ASSERT_TRUE(record_engine_process(engine.pid()));
    struct stat info {};
    ASSERT_EQ(::stat(record_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    Result<void> stopped = stop_previous_engine();
    ASSERT_TRUE(stopped) << stopped.error().chain();
    EXPECT_EQ(engine.ended_by(), ignores_term ? SIGKILL : SIGTERM);
    EXPECT_FALSE(fs::exists(fs::symlink_status(record_path())));
  }
  // Nothing recorded: nothing to do.
  EXPECT_TRUE(stop_previous_engine());
}

// None of these may signal the live process; each leaves no record behind, and none blocks.
TEST_F(EngineProcessRecordTest, ARecordThatDoesNotProveTheSameProcessOnlyGoes) {
  Sleeper other;
  const std::string start = other.start();
  // With an empty start identity the planted records would be turned away for the wrong reason.
  ASSERT_FALSE(start.empty());
  // Killed and then reaped through running(), so its pid names no process, not even a zombie.
  Sleeper gone;
  const pid_t gone_pid = gone.pid();
  ::kill(gone_pid, SIGKILL);
  while (gone.running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const fs::path elsewhere = sysroot_.root() / "record-elsewhere.json";
  std::ofstream(elsewhere) << record_of(other.pid(), start);

  struct Planted {
    std::string name;
    std::function<void()> plant;
  };
  // Each case relies on the one before having removed the record, because create_symlink and
  // mkfifo fail on an existing path. The huge case is a true record padded with 5000 spaces, past
  // the limit of 4096, so size alone must rule it out.
  const std::vector<Planted> cases = {
      {"id given again (another start)", [&] { write_record(record_of(other.pid(), start + "1")); }},
      {"another boot",
       [&] { write_record(fmt::format(R"({{"pid":{},"boot":"0-old","start":"{}"}})", other.pid(), start)); }},
      {"process gone", [&] { write_record(record_of(gone_pid, start)); }},
      {"our own process",
       [&] { write_record(record_of(::getpid(), platform::process_start_identity(::getpid()).value_or(""))); }},
      {"link to a true record", [&] { fs::create_symlink(elsewhere, record_path()); }},
      {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(record_path().c_str(), 0600), 0); }},
      {"huge", [&] { write_record(record_of(other.pid(), start) + std::string(5000, ' ')); }},
      {"not JSON", [&] { write_record("pid=1\n"); }},
      {"not UTF-8", [&] { write_record(record_of(other.pid(), start + "\xff")); }},
      {"pid as text", [&] { write_record(R"({"pid":"1","boot":"b","start":"s"})"); }},
      {"missing start", [&] { write_record(fmt::format(R"({{"pid":{},"boot":"b"}})", other.pid())); }},
  };
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    Result<void> stopped = stop_previous_engine();
    EXPECT_TRUE(stopped) << stopped.error().chain();
    EXPECT_TRUE(other.running());
    // symlink_status doesn't follow links, so a link left under the record's name would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(record_path())));
  }
  // Removing the planted link must not remove its target.
  EXPECT_TRUE(fs::exists(elsewhere));
}

TEST_F(EngineProcessRecordTest, OnlyTheRecordedEnginesStopForgetsIt) {
  Sleeper engine;
  ASSERT_TRUE(record_engine_process(engine.pid()));
  // A neighbouring pid stands for another engine, whose record must survive.
  ASSERT_TRUE(forget_engine_process(engine.pid() + 1));
  EXPECT_TRUE(fs::exists(record_path()));
  ASSERT_TRUE(forget_engine_process(engine.pid()));
  EXPECT_FALSE(fs::exists(record_path()));
  // Garbage names no other process, so forgetting removes it too.
  write_record("garbage");
  ASSERT_TRUE(forget_engine_process(engine.pid()));
  EXPECT_FALSE(fs::exists(record_path()));
}

}  // namespace
}  // namespace brivel::domain_routing::engine
