/*
 * Takes and drops the operation lock with real files, flocks and child processes under a test
 * system root, and is skipped without root. A test first makes user folders through journal_dir,
 * then sets up a rival: a live holder, a leftover record, an odd file in the lock's place or
 * another user's journal. It then calls acquire_operation_lock and checks the lock file's text as
 * well as the result. That text tells how far the call got: a refusal before the lock is taken
 * leaves it alone, success writes our record, and dropping the guard empties it.
 */
#include "transaction/operation_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/process_facts.h"
#include "platform/test_sysroot.h"
#include "transaction/journal_store.h"

namespace brivel::transaction {
namespace {

namespace fs = std::filesystem;

// lstat reports a link's own mode, not its target's, which the case with a linked user folder
// depends on.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string boot_line() { return platform::boot_identity().value_or("") + "\n"; }
// What a holder records: its process id, then the boot it runs in.
std::string start_line(pid_t pid) { return platform::process_start_identity(pid).value_or("") + "\n"; }
// Matches a real record as long as the boot and start identities can be read. Without a boot a
// holder writes its pid line alone, while these helpers would still add lines.
std::string holder_lines(pid_t pid) { return std::to_string(pid) + "\n" + boot_line() + start_line(pid); }
std::string own_pid_line() { return holder_lines(getpid()); }

// A child process that only waits to be killed.
pid_t start_sleeper() {
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

// Collecting the child matters as much as killing it: until then it stays a zombie and keeps its
// pid.
void stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

class OperationLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the journal folders must be owned by root";
    fs::create_directories(sysroot_.path("/Library/Application Support"));
  }

  // Creates the folders on first use, so a test calls this before it touches lock_file(), whose
  // parent does not exist until then.
  fs::path user_folder(uid_t uid) { return journal_dir(uid).value(); }
  fs::path base() const { return sysroot_.path(kJournalBaseFolder); }
  fs::path lock_file() const { return base() / "operation.lock"; }

  platform::TestSysroot sysroot_;
};

TEST_F(OperationLockTest, FirstSwitchCreatesPrivateFoldersAndRecordsTheHolder) {
  const fs::path folder = user_folder(501);
  EXPECT_EQ(folder, base() / "501");
  EXPECT_EQ(mode_of(base()), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(user_folder(501), folder) << "a second call accepts the folders it made";
  {
    // The inner scope ends the guard before the last check. Its destructor truncates the file and
    // does not remove it, so an empty file is expected.
    Result<OperationLock> lock = acquire_operation_lock(folder);
    ASSERT_TRUE(lock) << lock.error().chain();
    EXPECT_EQ(mode_of(lock_file()), 0600u);
    EXPECT_EQ(content_of(lock_file()), own_pid_line());
  }
  EXPECT_EQ(content_of(lock_file()), "") << "a holder that ends normally leaves an empty file";
}

TEST_F(OperationLockTest, UnsafeFoldersAreRefusedAndLeftAlone) {
  const fs::path folder = user_folder(501);
  const std::string base_text = "Небезопасный каталог /Library/Application Support/Pathmere";
  // Every case damages one thing and then undoes it, and the closing journal_dir call proves the
  // undo worked, so no case inherits the damage of the one before.
  const struct {
    const char* name;
    void (*spoil)(const fs::path& base);
    void (*repair)(const fs::path& base);
    std::string expected;
  } cases[] = {
      {"base writable by others", [](const fs::path& b) { chmod(b.c_str(), 0707); },
       [](const fs::path& b) { chmod(b.c_str(), 0700); }, base_text},
      {"user folder owned by a user", [](const fs::path& b) { ASSERT_EQ(chown((b / "501").c_str(), 501, 0), 0); },
       [](const fs::path& b) { ASSERT_EQ(chown((b / "501").c_str(), 0, 0), 0); }, base_text + "/501"},
      {"user folder writable by the group", [](const fs::path& b) { chmod((b / "501").c_str(), 0770); },
       [](const fs::path& b) { chmod((b / "501").c_str(), 0700); }, base_text + "/501"},
      {"user folder is a link",
       [](const fs::path& b) {
         // The link leads to the same root-owned 0700 folder, so being a link is the sole reason
         // for the refusal.
         fs::rename(b / "501", b / "real");
         fs::create_directory_symlink(b / "real", b / "501");
       },
       [](const fs::path& b) {
         fs::remove(b / "501");
         fs::rename(b / "real", b / "501");
       },
       base_text + "/501"},
  };
  for (const auto& c : cases) {
    c.spoil(base());
    // Taken after the damage, because a refusal must leave the damaged folder as found and not
    // correct its mode.
    const mode_t before = mode_of(base() / "501");
    Result<fs::path> found = journal_dir(501);
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error().chain(), c.expected) << c.name;
    EXPECT_EQ(mode_of(base() / "501"), before) << c.name;
    c.repair(base());
    ASSERT_TRUE(journal_dir(501)) << c.name;
  }
  EXPECT_EQ(folder, base() / "501");
}

TEST_F(OperationLockTest, RefusedWhileAnotherProcessHoldsIt) {
  const fs::path folder = user_folder(501);
  // One pipe tells the parent that the child has the lock, the other keeps the child holding it
  // until the parent has been refused.
  int ready[2], release[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    {
      // The guard must go out of scope before _exit, which runs no destructors; leaving the block
      // is what empties and unlocks the file.
      Result<OperationLock> lock = acquire_operation_lock(folder);
      char byte = lock ? 'y' : 'n';
      (void)!write(ready[1], &byte, 1);
      (void)!read(release[0], &byte, 1);
    }
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  Result<OperationLock> refused = acquire_operation_lock(folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), kOperationBusyText);
  // The refusal comes at the flock, before anything is truncated, so the child's record is intact.
  EXPECT_EQ(content_of(lock_file()), holder_lines(holder));

  ASSERT_EQ(write(release[1], "x", 1), 1);
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(acquire_operation_lock(folder));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// A flock belongs to the open file, not to the process, so a second open conflicts even here. The
// recorded pid is our own and would be taken as stale, which leaves the flock as the one thing
// that refuses.
TEST_F(OperationLockTest, TwoOpensInOneProcessExcludeEachOther) {
  const fs::path folder = user_folder(501);
  Result<OperationLock> first = acquire_operation_lock(folder);
  ASSERT_TRUE(first);
  Result<OperationLock> second = acquire_operation_lock(folder);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(), kOperationBusyText);
  EXPECT_EQ(content_of(lock_file()), own_pid_line());
}

TEST_F(OperationLockTest, RecordedLiveProcessRefusesWithoutAnyFlock) {
  const fs::path folder = user_folder(501);
  const pid_t sleeper = start_sleeper();
  // Nobody holds the flock, so it is granted and the refusal comes from the record. With no boot
  // or start line to compare, a live pid is enough.
  const std::string recorded = std::to_string(sleeper) + "\n";
  write_text(lock_file(), recorded);
  Result<OperationLock> refused = acquire_operation_lock(folder);
  // Stopped before the assertions, since a failed ASSERT returns at once and would leave the
  // sleeper running.
  stop(sleeper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), kOperationBusyText);
  EXPECT_EQ(content_of(lock_file()), recorded);
}

TEST_F(OperationLockTest, GarbageOrADeadHolderIsTakenOver) {
  const fs::path folder = user_folder(501);
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  // The cases fail at different steps. 1, 0 and -5 parse but are no possible holder; 99999999999
  // and -2147483649 do not fit 32 bits; "12 34" stops at the space; the dead pid has no process;
  // 10,000 characters exceed the 4096 limit and are not read at all.
  const std::string cases[] = {"1\n", "0", "-5\n", "word", "", "  \n", "+", "99999999999", "-2147483649",
                               "12 34", std::to_string(dead) + "\n", std::string(10'000, 'x'),
                               // Not UTF-8: a live pid in front of a bad byte must not block every switch.
                               std::to_string(getpid()) + "\xff\n", "12\xff\n", "\xc3"};
  for (const std::string& content : cases) {
    write_text(lock_file(), content);
    {
      Result<OperationLock> lock = acquire_operation_lock(folder);
      ASSERT_TRUE(lock) << '"' << content << "\": " << lock.error().chain();
      EXPECT_EQ(content_of(lock_file()), own_pid_line()) << content;
    }
    EXPECT_EQ(content_of(lock_file()), "");
  }
}

TEST_F(OperationLockTest, StaleRecordsOfTheSameProcessOrAnEarlierBootAreTakenOver) {
  ASSERT_TRUE(platform::boot_identity()) << "the kernel tells its boot id";
  const fs::path folder = user_folder(501);
  const pid_t sleeper = start_sleeper();
  const std::string live = std::to_string(sleeper) + "\n";
  // The sleeper lives through all rows, so the outcome depends on the record alone. A start of "1"
  // differs from its real start and is stale, while a record lacking that line is not compared and
  // blocks. The "extra" row has four lines, so the whole text is parsed as one number, which fails
  // at the first line break.
  const struct {
    std::string recorded;
    bool taken;
  } cases[] = {
      // We hold the flock: our own pid was left by an earlier run of ours, not by a holder.
      {own_pid_line(), true},
      {std::to_string(getpid()) + "\n", true},
      // A holder killed at power loss: after the restart its pid names some other process.
      {live + "00000000-0000-0000-0000-000000000000\n", true},
      {live + boot_line(), false},
      {live, false},  // an older holder's record, without its boot
      // Its pid given again, to a process that started later than the holder did.
      {live + boot_line() + "1\n", true},
      {holder_lines(sleeper), false},
      {live + boot_line() + "1\n" + "extra\n", true},  // not a holder's record: garbage
  };
  for (const auto& c : cases) {
    write_text(lock_file(), c.recorded);
    {
      Result<OperationLock> lock = acquire_operation_lock(folder);
      // EXPECT and not ASSERT, so a failing row still lets the loop finish and the sleeper be
      // stopped.
      EXPECT_EQ(lock.has_value(), c.taken) << c.recorded;
      EXPECT_EQ(content_of(lock_file()), c.taken ? own_pid_line() : c.recorded) << c.recorded;
    }
  }
  stop(sleeper);
}

// A holder killed a moment ago whose parent has not collected it yet is no holder at all.
TEST_F(OperationLockTest, AZombieHolderIsTakenOver) {
  const fs::path folder = user_folder(501);
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child uncollected, so it is certainly a zombie from
  // here until the final waitpid.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(kill(zombie, 0), 0) << "a zombie still answers kill(0)";
  // The boot matches and no start is given, so neither comparison can make this record stale; the
  // zombie itself must be recognised.
  write_text(lock_file(), std::to_string(zombie) + "\n" + boot_line());
  {
    Result<OperationLock> lock = acquire_operation_lock(folder);
    EXPECT_TRUE(lock) << lock.error().chain();
  }
  waitpid(zombie, nullptr, 0);
}

TEST_F(OperationLockTest, APipeInPlaceOfTheLockFailsAtOnce) {
  const fs::path folder = user_folder(501);
  ASSERT_EQ(mkfifo(lock_file().c_str(), 0600), 0);
  Result<OperationLock> refused = acquire_operation_lock(folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "Ожидался обычный файл /Library/Application Support/Pathmere/operation.lock");
}

// O_NOFOLLOW makes the open fail with ELOOP, so the record is neither written nor truncated
// through the link.
TEST_F(OperationLockTest, LinkInPlaceOfTheLockIsNeverOpened) {
  const fs::path folder = user_folder(501);
  const fs::path target = sysroot_.root() / "elsewhere";
  write_text(target, "keep");
  fs::create_symlink(target, lock_file());
  Result<OperationLock> refused = acquire_operation_lock(folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error(), ELOOP);
  EXPECT_EQ(content_of(target), "keep");
}

TEST_F(OperationLockTest, AnotherUsersOpenJournalBlocks) {
  const fs::path own = user_folder(502);
  // The file's presence is what counts; its content is not parsed, so "{}" will do.
  write_text(user_folder(501) / "state.json", "{}");
  // Neither a plain file, nor a folder without a journal, nor a link to an open one blocks.
  write_text(base() / "503", "");
  user_folder(504);
  fs::create_directory_symlink(base() / "501", base() / "505");
  // Our own open journal must not block us, since the scan skips the folder the lock is taken for.
  write_text(own / "state.json", "{}");

  Result<OperationLock> refused = acquire_operation_lock(own);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), kOtherUserText);
  // Other users are checked after the lock is taken and recorded, so this refusal drops the guard,
  // which empties and unlocks the file.
  EXPECT_EQ(content_of(lock_file()), "");

  fs::remove(base() / "501" / "state.json");
  // The added empty part gives ".../502/". Unless that trailing slash is stripped, the parent
  // would be ".../502" and the lock file would land inside the user's folder.
  Result<OperationLock> lock = acquire_operation_lock(own / "");
  EXPECT_TRUE(lock) << "the refusal released the lock: " << lock.error().chain();
}

TEST_F(OperationLockTest, KilledHolderReleasesEvenWhenItsChildLivesOn) {
  const fs::path folder = user_folder(501);
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    Result<OperationLock> lock = acquire_operation_lock(folder);
    pid_t child = -1;
    // A flock lasts until every copy of its descriptor is closed, so the lock is free after the
    // holder's death only if the spawned program did not inherit one.
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    if (!lock || posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) child = -1;
    (void)!write(report[1], &child, sizeof child);
    _exit(0);  // as if killed: the guard never runs
  }
  pid_t child = -1;
  ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  waitpid(holder, nullptr, 0);
  ASSERT_GT(child, 0);
  // Tried while the sleep still runs, which is the point of the test. The holder has been
  // collected, so the pid it left in the file is stale.
  Result<OperationLock> lock = acquire_operation_lock(folder);
  kill(child, SIGKILL);
  ASSERT_TRUE(lock) << lock.error().chain();
  EXPECT_EQ(content_of(lock_file()), own_pid_line());
  close(report[0]);
  close(report[1]);
}

}  // namespace
}  // namespace brivel::transaction
