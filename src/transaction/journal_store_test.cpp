/*
 * Runs the journal store on real files under a test system root and checks what each call leaves
 * on disk. The fixture makes the folder of uid 501 and a fixed sample journal; the tests either
 * write that journal through the store or plant raw bytes past it, then read back through the
 * store or compare the file text. Without root the tests are skipped. The last test forks
 * processes that race to create the folders.
 */
#include "transaction/journal_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/test_sysroot.h"

namespace brivel::transaction {
namespace {

namespace fs = std::filesystem;
using settings::Journal;

class JournalStoreTest : public ::testing::Test {
 protected:
  // The parent has to exist first, since journal_dir makes just the base folder and the user's
  // folder below it. A skip in SetUp also keeps the test body from running with an empty folder_.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the journal folders must be owned by root";
    fs::create_directories(sysroot_.path("/Library/Application Support"));
    folder_ = journal_dir(501).value();
  }

  // Calls must give equal journals: the tests compare what was read back with a fresh call, not
  // with the object they wrote.
  static Journal journal() {
    config::Config config;
    config.vpn_hosts = {"vpn.example.com"};
    Journal j = settings::new_journal(501, config,
                                      settings::Service{.id = "6F1C", .name = "Work VPN"}, "192.168.1.1", "en0",
                                      "127.0.0.1 localhost\n");
    j.routes = {"203.0.113.7"};
    j.route_flags["203.0.113.7"] = {"GATEWAY", "HOST", "STATIC"};
    return j;
  }
  std::string content_of(std::string_view name) const {
    std::ifstream in(folder_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Bypasses write_journal, so any bytes can be planted. The temporary stream closes at the end of
  // the statement, so the text is in the file before the next call.
  void write_file(std::string_view name, std::string_view text) const {
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }

  platform::TestSysroot sysroot_;
  fs::path folder_;
};

TEST_F(JournalStoreTest, NoStateFileMeansNothingToUndo) {
  Result<std::optional<Journal>> read = read_journal(folder_);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(*read, std::nullopt);
}

TEST_F(JournalStoreTest, WrittenJournalReadsBackPrivately) {
  ASSERT_TRUE(write_journal(folder_, journal()));
  struct stat info {};
  ASSERT_EQ(stat((folder_ / "state.json").c_str(), &info), 0);
  // The mask drops the file type bits and keeps setuid, setgid and sticky: a regular file's
  // 0100600 becomes 0600.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(content_of("state.json"), settings::serialize_journal(journal()));
  EXPECT_EQ(read_journal(folder_).value(), journal());
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp"));
  }
}

TEST_F(JournalStoreTest, RefusedJournalsFailAndStayAsTheyAre) {
  std::string other_version = settings::serialize_journal(journal());
  // The searched text is exactly 12 characters, so the rest of the journal stays valid and the
  // version alone can cause the refusal. Were it not found, replace would throw.
  other_version.replace(other_version.find("\"version\": 1"), 12, "\"version\": 2");
  const std::string whole = settings::serialize_journal(journal());
  const struct {
    const char* name;
    std::string text;
    std::string expected_start;
  } cases[] = {
      {"version 2", other_version, "Неизвестная версия резервной копии"},
      {"trailing text", whole + "\n}", "trailing characters at line"},
      {"truncated", whole.substr(0, whole.size() / 2), "EOF while parsing"},
      {"missing phase", "{\"version\": 1}", "missing field `uid`"},
      {"empty", "", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    write_file("state.json", c.text);
    Result<std::optional<Journal>> read = read_journal(folder_);
    ASSERT_FALSE(read) << c.name;
    // A prefix is compared because the reader's message goes on, for instance with the line
    // number.
    EXPECT_TRUE(read.error().chain().starts_with(c.expected_start)) << c.name << ": " << read.error().chain();
    EXPECT_EQ(content_of("state.json"), c.text) << c.name;
  }
}

TEST_F(JournalStoreTest, FinishArchivesTheJournalInPhaseOff) {
  // An archive already in place shows that finishing replaces it.
  write_file("last-session.json", "older");
  Journal open = journal();
  ASSERT_TRUE(write_journal(folder_, open));
  ASSERT_TRUE(finish_journal(folder_, open));
  EXPECT_EQ(open.phase, "off");
  EXPECT_FALSE(fs::exists(folder_ / "state.json"));
  EXPECT_EQ(content_of("last-session.json"), settings::serialize_journal(open));
  EXPECT_EQ(read_journal(folder_).value(), std::nullopt);
}

TEST_F(JournalStoreTest, FailedFinishWriteRenamesNothing) {
  Journal open = journal();
  ASSERT_TRUE(write_journal(folder_, open));
  // A file cannot be renamed onto a folder, so the write succeeds and the move to the archive
  // fails. That is why the journal read back below is already in phase "off".
  fs::create_directory(folder_ / "last-session.json");
  write_file("last-session.json/keep", "");
  Result<void> finished = finish_journal(folder_, open);
  ASSERT_FALSE(finished);
  EXPECT_TRUE(finished.error().os_error().has_value());
  EXPECT_EQ(read_journal(folder_).value()->phase, "off") << "the open journal stays, in phase off";
}

TEST_F(JournalStoreTest, WhatIsNotARegularFileFailsWithoutBlocking) {
  fs::create_directories(sysroot_.path("/dev"));
  // Reading this device would never reach an end, so the file type has to be checked before the
  // content is read.
  ASSERT_EQ(mknod(sysroot_.path("/dev/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
  const std::string expected = "Ожидался обычный файл /Library/Application Support/Pathmere/501/state.json";
  const struct {
    const char* what;
    void (*make)(const fs::path& file);
  } cases[] = {
      {"pipe without writer", [](const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
      {"link to an endless device", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }},
      {"folder", [](const fs::path& file) { fs::create_directory(file); }},
  };
  for (const auto& c : cases) {
    fs::remove(folder_ / "state.json");
    c.make(folder_ / "state.json");
    Result<std::optional<Journal>> read = read_journal(folder_);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().chain(), expected) << c.what;
  }
}

TEST_F(JournalStoreTest, TheNextWriterRemovesWhatKilledWritersLeft) {
  // Names of ".tmp" plus six characters are cleared, as "Ab12Cd" and "000000" here; "Longer1" has
  // seven, so that file stays.
  write_file(".tmpAb12Cd", "half a journal");
  write_file(".tmp000000", "");
  write_file("hosts.current", "kept");
  write_file(".tmpLonger1", "not ours");
  ASSERT_TRUE(write_journal(folder_, journal()));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".tmpLonger1", "hosts.current", "state.json"}));
}

// Two switches of new users starting at once both create the shared base folder.
TEST_F(JournalStoreTest, ProcessesCreatingTheFoldersAtOnceAllSucceed) {
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(sysroot_.path(kJournalBaseFolder));
    int start[2];
    ASSERT_EQ(pipe2(start, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 6; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        // A read ends at end of file once no write end is open, so a child keeping its own copy
        // would wait forever.
        close(start[1]);
        char byte;
        (void)!read(start[0], &byte, 1);
        // Six children share uids 600 and 601, so three race for each user folder and all six for
        // the base. _exit skips the fixture's cleanup, which belongs to the parent.
        _exit(journal_dir(600 + i % 2) ? 0 : 1);
      }
      children.push_back(child);
    }
    close(start[0]);
    close(start[1]);  // every child starts now
    for (pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace brivel::transaction
