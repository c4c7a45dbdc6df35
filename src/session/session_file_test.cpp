/*
 * Runs the session file functions against real files in a test system root and checks both the
 * results and what is left on disk. The fixture prepares the data folder, and its helpers read and
 * write the file directly, so the code under test is not used to check itself. The cases cover an
 * absent file, a round trip, older or damaged content, and system errors.
 */
#include "session/session_file.h"
#include "platform/test_sysroot.h"
#include "platform/user_database.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace brivel::session {
namespace {

namespace fs = std::filesystem;
using settings::Session;

class SessionFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME has to be set, as the last test shows, but the folder used lies under the home from the
    // user database. Pointing HOME at a nonexistent path proves that its value does not decide the
    // location.
    setenv("HOME", "/nonexistent", 1);
    home_ = platform::find_user(getuid()).value().home;
    folder_ = home_ / "Library/Application Support/Pathmere";
    fs::create_directories(folder_);
  }

  fs::path file() const { return folder_ / "session.json"; }
  std::string content() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write(std::string_view text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    return names;
  }

  // Built together with the fixture object, so the test root is in place before SetUp looks up the
  // user.
  platform::TestSysroot mac_;
  fs::path home_;
  fs::path folder_;
};

// The exact bytes a save writes: eight lines without a final newline. The column numbers expected
// below depend on this.
constexpr std::string_view kPretty = R"({
  "service": {
    "id": "6F1C",
    "name": "Work VPN"
  },
  "amnezia": "utun4",
  "recovery_needed": true
})";

TEST_F(SessionFileTest, NoFileIsNoSessionAndRemovingItSucceeds) {
  Result<std::optional<Session>> read = read_session();
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(*read, std::nullopt);
  EXPECT_TRUE(remove_session());
}

TEST_F(SessionFileTest, RoundTripsPrivatelyWithoutATemporaryFile) {
  const Session session{.service = {.id = "6F1C", .name = "Work VPN"}, .amnezia = "utun4", .recovery_needed = true};
  ASSERT_TRUE(save_session(session));
  EXPECT_EQ(content(), kPretty);
  struct stat info {};
  ASSERT_EQ(stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // The folder lists nothing but the record, so the temporary file used for the save is gone.
  EXPECT_EQ(entries(), std::vector<std::string>{"session.json"});
  EXPECT_EQ(read_session().value(), session);

  ASSERT_TRUE(remove_session());
  EXPECT_FALSE(fs::exists(file()));
}

// The input has another key order, an unknown key and no recovery flag; the saved text still ends
// with the amnezia and recovery fields in the fixed order.
TEST_F(SessionFileTest, MissingRecoveryFlagReadsFalseAndIsWrittenBackLast) {
  write(R"({"amnezia":"utun4","service":{"id":"6F1C","name":"Work VPN"},"extra":1})");
  const std::optional<Session> session = read_session().value();
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->recovery_needed);
  ASSERT_TRUE(save_session(*session));
  EXPECT_TRUE(content().ends_with("\"amnezia\": \"utun4\",\n  \"recovery_needed\": false\n}")) << content();
}

TEST_F(SessionFileTest, BrokenFileIsReportedAndKept) {
  write(std::string(kPretty) + " \t\r\n");
  EXPECT_TRUE(read_session().value().has_value());

  // Three kinds of damage: text after the closing brace, a cut after 40 bytes, which falls just
  // behind the opening quote of "name", and a missing required field.
  const std::string broken[] = {std::string(kPretty) + "x", std::string(kPretty.substr(0, 40)),
                                R"({"service":{"id":"a","name":"b"}})"};
  for (const std::string& text : broken) {
    write(text);
    Result<std::optional<Session>> read = read_session();
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(content(), text) << "a reader never deletes the file";
  }
  write(std::string(kPretty) + "x");
  EXPECT_EQ(read_session().error().chain(), "trailing characters at line 8 column 2");
  write(R"({"service":{"id":"a","name":"b"}})");
  EXPECT_EQ(read_session().error().chain(), "missing field `amnezia` at line 1 column 33");
}

TEST_F(SessionFileTest, FailuresAreTheSystemsErrors) {
  // Saving does not create the data folder, so its absence surfaces as ENOENT.
  fs::remove_all(folder_);
  const Session session{.service = {.id = "a", .name = "b"}, .amnezia = "utun4"};
  Result<void> saved = save_session(session);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().os_error(), ENOENT);
  // The change outlives this test within the process; SetUp sets HOME again for the next one.
  unsetenv("HOME");
  EXPECT_EQ(read_session().error().chain(), "Не найден домашний каталог");
}

}  // namespace
}  // namespace brivel::session
