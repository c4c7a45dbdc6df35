#include "transaction/journal_store.h"

#include <sys/stat.h>
#include <unistd.h>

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
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the journal folders must be owned by root";
    fs::create_directories(sysroot_.path("/Library/Application Support"));
    folder_ = journal_dir(501).value();
  }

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
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(content_of("state.json"), settings::serialize_journal(journal()));
  EXPECT_EQ(read_journal(folder_).value(), journal());
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp"));
  }
}

TEST_F(JournalStoreTest, RefusedJournalsFailAndStayAsTheyAre) {
  std::string other_version = settings::serialize_journal(journal());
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
    EXPECT_TRUE(read.error().chain().starts_with(c.expected_start)) << c.name << ": " << read.error().chain();
    EXPECT_EQ(content_of("state.json"), c.text) << c.name;
  }
}

TEST_F(JournalStoreTest, FinishArchivesTheJournalInPhaseOff) {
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
  fs::create_directory(folder_ / "last-session.json");
  write_file("last-session.json/keep", "");
  Result<void> finished = finish_journal(folder_, open);
  ASSERT_FALSE(finished);
  EXPECT_TRUE(finished.error().os_error().has_value());
  EXPECT_EQ(read_journal(folder_).value()->phase, "off") << "the open journal stays, in phase off";
}

}  // namespace
}  // namespace brivel::transaction
