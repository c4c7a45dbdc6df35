/*
 * Drives the profile store against a simulated macOS file tree. The fixture looks up the account's
 * home in that tree, tests put files into its data folder as raw bytes, and the readers are judged
 * by their results, their exact error text and what is left on disk. Two sides are compared: the
 * application's, where load_active_config may create a default profile, and root's, which takes
 * the folder as an argument. On both, profiles.json is tried first and profile.json counts when it
 * is missing.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system_path.h"
#include "platform/test_sysroot.h"
#include "platform/user_database.h"
#include "profiles/profile_store.h"

namespace brivel::profiles {
namespace {

namespace fs = std::filesystem;

// googletest builds a new fixture for each test, so mac_ gives every test its own tree. As a
// member it exists before SetUp runs, which the account lookup there depends on.
class ProfileStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // HOME only has to be set: the folder is the simulated Mac's home of this account.
    ::setenv("HOME", "/nonexistent", 1);
    home_ = platform::find_user(::getuid()).value().home;
    data_ = home_ / "Library/Application Support/Pathmere";
  }

  void write(const fs::path& path, std::string_view text) {
    // std::ofstream does not create folders, so the parent must exist first. An existing file is
    // replaced, which lets a test call this again to change the contents.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string read(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, so a comparison with non-empty text
    // also fails when the file is missing.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> folder_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_)) names.push_back(entry.path().filename().string());
    // directory_iterator gives names in no set order; sorting makes the comparisons with fixed
    // lists stable.
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path profiles() const { return data_ / "profiles.json"; }
  fs::path legacy() const { return data_ / "profile.json"; }
  // How a message names a file of the simulated Mac: by its macOS path.
  std::string shown(const fs::path& path) const { return "/" + path.lexically_relative(mac_.root()).string(); }

  platform::TestSysroot mac_;
  fs::path home_;
  fs::path data_;
};

// The second profile is active. The first has a dns_resolver that config validation refuses, so a
// successful load with timeout 60 shows that the right entry was picked and that the first one was
// not validated.
constexpr std::string_view kGoodStore = R"({
  "version": 1,
  "active": 1,
  "items": [
    {"name": "Первый", "config": {"vpn_hosts": [], "corporate_resources": [], "dns_resolver": "bad",
      "connection_timeout_seconds": 180}},
    {"name": "Второй", "config": {"vpn_hosts": ["vpn.corp.lan"], "corporate_resources": [],
      "dns_resolver": "10.0.0.1", "connection_timeout_seconds": 60}}
  ]
})";

TEST_F(ProfileStoreTest, DataFolderNeedsHome) {
  EXPECT_EQ(*legacy_profile_path(), legacy());
  // The application and root meet in one folder, inside the simulated Mac.
  EXPECT_EQ(user_data_dir().value(), locate_user_data_dir(::getuid()).value());
  // HOME points at /nonexistent here, yet the folder lies under /Users/ and the account's name:
  // the variable's value does not enter the path.
  EXPECT_EQ(*user_data_dir(), mac_.path("/Users/" + platform::find_user(::getuid())->name) / kDataFolder);
  ::unsetenv("HOME");
  // Both path functions must fail with the same message. SetUp sets HOME again, so removing it
  // does not reach the next test.
  for (Result<fs::path> path : {legacy_profile_path(), user_data_dir()}) {
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().chain(), "Не найден домашний каталог");
  }
  Result<config::Config> config = load_active_config();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().chain(), "Не найден домашний каталог");
}

// Covers the one case where reading also writes: with neither file present, load_active_config
// stores the default as profile.json and returns it.
TEST_F(ProfileStoreTest, FirstRunCreatesPrivateDefaultProfileOnce) {
  Result<config::Config> config = load_active_config();
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(*config, config::default_config());
  struct stat info {};
  ASSERT_EQ(::stat(legacy().c_str(), &info), 0);
  // The mask 07777 drops the file type and keeps the permission bits with setuid, setgid and
  // sticky, so equality with 0600 means the owner reads and writes and nothing else is set.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(read(legacy()), config::config_to_pretty(config::default_config()));
  // The exact listing also shows that creation leaves no temporary file behind and does not start
  // a profiles.json.
  EXPECT_EQ(folder_names(), std::vector<std::string>{"profile.json"});

  // The second run reads the file instead of creating it again.
  write(legacy(), R"({"vpn_hosts":["vpn.corp.lan"],"corporate_resources":[],"dns_resolver":"9.9.9.9",
                     "connection_timeout_seconds":45})");
  config = load_active_config();
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->dns_resolver, "9.9.9.9");
}

// Releases twelve processes together into the first-run path. Each must return the complete
// default, whether it created the file or found one made by another, so a half-written
// profile.json or an "already exists" error would show up as a differing line.
TEST_F(ProfileStoreTest, ProcessesStartingAtOnceCreateOneProfile) {
  constexpr int kProcesses = 12;
  // Nothing is ever written to start: its end of file is the starting signal. It arrives once
  // every copy of the write end is closed, which is why each child closes its own copy before
  // waiting.
  int start[2], results[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      char go;
      // A child leaves through _exit on each path, so it never returns into the test runner and
      // does not run the exit handlers or flush the buffers it inherited from the parent.
      if (::read(start[0], &go, 1) != 0) ::_exit(3);  // wait until the parent closes the pipe
      Result<config::Config> config = load_active_config();
      std::string line;
      if (config) {
        config::serialize_config_compact(*config, line);
      } else {
        // An error travels through the pipe like a result, so the comparison at the end prints its
        // text instead of just a failed exit status.
        line = "error " + config.error().chain();
      }
      line += "\n";  // one short write each: the pipe keeps the lines whole
      ::_exit(::write(results[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 2);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);  // all children start now
  ::close(results[1]);
  // The children are reaped before anything is read from results. This works because twelve short
  // lines fit in the pipe's buffer; with output larger than that, the children would block in
  // write and waitpid would never return.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string all;
  char buffer[4096];
  // The loop ends when read returns 0, which needs the parent's own write end closed as well as
  // those of the children.
  for (ssize_t n; (n = ::read(results[0], buffer, sizeof buffer)) > 0;) all.append(buffer, n);
  ::close(results[0]);

  std::string expected;
  config::serialize_config_compact(config::default_config(), expected);
  std::string lines;
  // Every line must be the same, so the order in which the children finish does not matter.
  for (int i = 0; i < kProcesses; ++i) lines += expected + "\n";
  EXPECT_EQ(all, lines);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"profile.json"});
  struct stat info {};
  ASSERT_EQ(::stat(legacy().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// The legacy file is not even JSON, so success shows that it is not consulted while a store
// exists.
TEST_F(ProfileStoreTest, StoreWinsOverLegacyAndOnlyTheActiveProfileCounts) {
  write(profiles(), kGoodStore);
  write(legacy(), "not json");
  Result<config::Config> config = load_active_config();
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->vpn_hosts, std::vector<std::string>{"vpn.corp.lan"});
  EXPECT_EQ(config->connection_timeout_seconds, 60u);
}

// The legacy file is valid here, so falling back to it would succeed and hide the damage. The
// user's broken store must be reported and stay byte for byte as it was.
TEST_F(ProfileStoreTest, BrokenStoreFailsWithoutFallbackAndIsLeftAlone) {
  write(legacy(), config::config_to_pretty(config::default_config()));
  const std::string broken = R"({"version": 1, "active": 0})";
  write(profiles(), broken);
  Result<config::Config> config = load_active_config();
  ASSERT_FALSE(config);
  // Column 27 is the closing brace, the point where the reader knows that `items` will not come.
  EXPECT_EQ(config.error().chain(),
            "Не удалось прочитать список профилей: missing field `items` at line 1 column 27");
  EXPECT_EQ(read(profiles()), broken);
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"profile.json", "profiles.json"}));
}

// The first text fails while parsing, at the closing quote of the unknown key. The other two have
// the right shape and fail the list check: active 1 with a single item, whose index is 0, and then
// version 2 with no items.
TEST_F(ProfileStoreTest, StoreReadFailures) {
  const struct {
    std::string_view text;
    std::string_view chain;
  } cases[] = {
      {R"({"version":1,"active":0,"items":[{"name":"A","config":{"vpn_hosts":[],"corporate_resources":[],)"
       R"("dns_resolver":"1.1.1.1","connection_timeout_seconds":30},"extra":1}]})",
       "Не удалось прочитать список профилей: unknown field `extra`, expected one of `name`, `config`, "
       "`resource_checks` at line 1 column 160"},
      {R"({"version":1,"active":1,"items":[{"name":"A","config":{"vpn_hosts":[],"corporate_resources":[],)"
       R"("dns_resolver":"1.1.1.1","connection_timeout_seconds":30}}]})",
       "Некорректный список профилей: требуется от 1 до 32 профилей и выбранный активный профиль"},
      {R"({"version":2,"active":0,"items":[]})",
       "Некорректный список профилей: требуется от 1 до 32 профилей и выбранный активный профиль"},
  };
  for (const auto& c : cases) {
    write(profiles(), c.text);
    Result<Profiles> read_back = read_profiles_file(profiles());
    ASSERT_FALSE(read_back) << c.text;
    EXPECT_EQ(read_back.error().chain(), c.chain);
  }
  fs::remove(profiles());
  Result<Profiles> missing = read_profiles_file(profiles());
  ASSERT_FALSE(missing);
  // A missing file has to be recognisable as such, apart from a damaged one: only the first may
  // lead on to the legacy file.
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST_F(ProfileStoreTest, BrokenLegacyProfileNamesTheFile) {
  write(legacy(), R"({"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1"})");
  Result<config::Config> config = load_active_config();
  ASSERT_FALSE(config);
  // display() gives the outermost message, which tells the user the file to look at by its macOS
  // path; the parser's reason is the next sentence, at index 1.
  EXPECT_EQ(config.error().display(), "Проверьте " + shown(legacy()));
  EXPECT_EQ(config.error().sentences().at(1), "missing field `connection_timeout_seconds` at line 1 column 66");

  // This text parses, and 301 is one above the limit. A broken rule is reported on its own,
  // without the file name that a parse failure gets.
  write(legacy(), R"({"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1",)"
                  R"("connection_timeout_seconds":301})");
  config = load_active_config();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().chain(), "Таймаут подключения должен быть от 30 до 300 секунд");
}

// Three outcomes are kept apart: a missing file is success without a value, a regular file gives
// its bytes, and anything else is an error. "{}" is no valid profile, so getting it back shows
// that the contents are not parsed.
TEST_F(ProfileStoreTest, OptionalFileReadsBytesOrNothing) {
  Result<std::optional<std::string>> bytes = read_optional_file(legacy());
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(bytes->has_value());
  write(legacy(), "{}");
  bytes = read_optional_file(legacy());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->value(), "{}");
  fs::create_directories(profiles());
  bytes = read_optional_file(profiles());
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().chain(),
            "Не удалось прочитать профиль. Проверьте доступ к файлу: Ожидался обычный файл " + shown(profiles()));
}

// What a hostile or broken folder puts in place of the store must fail at once, with a message,
// on the application's side as on root's: never block, never read without end.
TEST_F(ProfileStoreTest, ApplicationReadersRefuseWhatIsNotABoundedRegularFile) {
  // mkfifo and create_symlink do not create parent folders.
  fs::create_directories(data_);
  const std::string not_regular = "Ожидался обычный файл " + shown(profiles());
  const std::string too_big = "Файл " + shown(profiles()) + " слишком большой";
  const struct {
    const char* what;
    // An ASSERT macro returns from the function it stands in, so a failing one in a maker ends
    // just that lambda and the loop goes on.
    std::function<void()> make;
    std::string expected;
    bool needs_root;
  } cases[] = {
      {"pipe without writer", [&] { ASSERT_EQ(::mkfifo(profiles().c_str(), 0600), 0); }, not_regular, false},
      {"link to /dev/zero",
       [&] {
         // The link resolves inside the simulated Mac, so its /dev/zero is made there (root only).
         fs::create_directories(mac_.path("/dev"));
         ::mknod(mac_.path("/dev/zero").c_str(), S_IFCHR | 0666, makedev(1, 5));
         fs::create_symlink("/dev/zero", profiles());
       },
       not_regular, true},
      {"one byte over the bound", [&] { write(profiles(), std::string(1'048'577, ' ')); }, too_big, false},
  };
  for (const auto& c : cases) {
    // Creating a device node needs root; for other users this case is skipped.
    if (c.needs_root && ::geteuid() != 0) continue;
    // Clears what the previous case made: mkfifo and create_symlink fail on an existing name, and
    // writing through a leftover link would reach its target. For a link, remove deletes the link
    // itself.
    fs::remove(profiles());
    c.make();
    Result<Profiles> store = read_profiles_file(profiles());
    ASSERT_FALSE(store) << c.what;
    EXPECT_EQ(store.error().chain(), c.expected) << c.what;
    Result<std::optional<std::string>> snapshot = read_optional_file(profiles());
    ASSERT_FALSE(snapshot) << c.what;
    // read_optional_file puts its own message over the reason, so the reason is the last sentence;
    // the other two application readers give it alone.
    EXPECT_EQ(snapshot.error().sentences().back(), c.expected) << c.what;
    Result<config::Config> active = load_active_config();
    ASSERT_FALSE(active) << c.what;
    EXPECT_EQ(active.error().chain(), c.expected) << c.what;
    // Only the refusal is checked on this side, since the root reader reports a link as ELOOP and
    // not with the text expected above.
    Result<config::Config> root_side = read_user_active_config(data_);
    ASSERT_FALSE(root_side) << c.what;
  }
  // The application still follows a link to a file of the user's own.
  fs::remove(profiles());
  write(data_ / "kept.json", kGoodStore);
  // The target is relative and resolves against the folder that holds the link.
  fs::create_symlink("kept.json", profiles());
  Result<Profiles> linked = read_profiles_file(profiles());
  ASSERT_TRUE(linked) << linked.error().chain();
  EXPECT_EQ(linked->items.size(), 2u);
}

// Goes up the order of precedence: no folder gives the default, then profile.json, then
// profiles.json while the legacy file is still there. Unlike the first run of the application,
// root must leave the folder uncreated.
TEST_F(ProfileStoreTest, RootReaderUsesTheDefaultWithoutCreatingAnything) {
  Result<config::Config> config = read_user_active_config(data_);
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(*config, config::default_config());
  EXPECT_FALSE(fs::exists(data_));

  write(legacy(), R"({"vpn_hosts":["vpn.corp.lan"],"corporate_resources":[],"dns_resolver":"9.9.9.9",)"
                  R"("connection_timeout_seconds":45})");
  config = read_user_active_config(data_);
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->dns_resolver, "9.9.9.9");

  write(profiles(), kGoodStore);
  config = read_user_active_config(data_);
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->connection_timeout_seconds, 60u);
}

TEST_F(ProfileStoreTest, RootReaderRefusesLinksAndPipes) {
  write(home_ / "elsewhere.json", kGoodStore);
  fs::create_directories(data_);
  fs::create_symlink(home_ / "elsewhere.json", profiles());
  Result<config::Config> config = read_user_active_config(data_);
  ASSERT_FALSE(config);  // a link is refused, not skipped in favour of the legacy file
  // ELOOP is what open reports for a link it was told not to follow. No profile.json exists at
  // this point, so treating the link as a missing store would have returned the default and
  // succeeded.
  EXPECT_EQ(config.error().os_error(), ELOOP);

  // With the store gone the reader moves on to profile.json, which has to meet the same
  // regular-file rule; the pipe has no writer, so a blocking open would hang here.
  fs::remove(profiles());
  ASSERT_EQ(::mkfifo(legacy().c_str(), 0600), 0);
  config = read_user_active_config(data_);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().chain(), "Ожидался обычный файл " + shown(legacy()));

  fs::remove(legacy());
  // 1048577 is 1024 * 1024 + 1, one byte too many. The reader is called directly to show that it
  // enforces the bound itself.
  write(profiles(), std::string(1048577, ' '));
  Result<Profiles> big = read_user_profiles_file(profiles());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().chain(), "Файл " + shown(profiles()) + " слишком большой");
}

// Root asks for a user's folder by uid, so its own HOME plays no part. Uid 0 maps to /Users/root
// in the simulated system, and a uid without an account is an error, not a guessed path.
TEST_F(ProfileStoreTest, RootFindsTheUsersFolderInTheUserDatabase) {
  Result<fs::path> folder = locate_user_data_dir(0);
  ASSERT_TRUE(folder) << folder.error().chain();
  EXPECT_EQ(*folder, platform::system_path("/Users/root") / "Library/Application Support/Pathmere");
  folder = locate_user_data_dir(3999999);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().chain(), "Пользователь Brivel не найден");
}

}  // namespace
}  // namespace brivel::profiles
