/*
 * Runs the routing folder functions against a test root instead of the live system: the fixture
 * writes the version, switch and owner files there, and the tests read the outcome back through
 * the public functions. Files stay until a later step replaces or removes them, so the order of
 * steps within a test matters. The lock is also tried from a second process, and the ownership
 * test needs root.
 */
#include "domain_routing/routing_folder.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/test_sysroot.h"

namespace brivel::domain_routing {
namespace {

class RoutingFolderTest : public ::testing::Test {
 protected:
  // The folder has to exist up front because the lock tests put a link or a pipe straight into it
  // without going through write().
  RoutingFolderTest() { std::filesystem::create_directories(root_.path(kRoutingFolder)); }

  void write(std::string_view mac_path, std::string_view text) {
    std::filesystem::create_directories(root_.path(mac_path).parent_path());
    std::ofstream(root_.path(mac_path), std::ios::binary) << text;
  }
  void write_routing(std::string_view name, std::string_view text) {
    write(routing_file(name).string(), text);
  }
  void write_version(std::string_view version) {
    write(kSystemVersionPlist,
          std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>ProductName</key>
	<string>macOS</string>
	<key>ProductVersion</key>
	<string>)") + std::string(version) + "</string>\n</dict>\n</plist>\n");
  }
  // Turns both outcomes into text, so a refusal is checked with its full message and an unexpected
  // success shows up as "ok".
  std::string owner_error(std::uint32_t uid) {
    Result<void> checked = check_routing_owner(uid);
    return checked ? std::string("ok") : checked.error().chain();
  }

  platform::TestSysroot root_;
};

TEST_F(RoutingFolderTest, SupportsMacOs26AndNewer) {
  EXPECT_FALSE(supports_domain_routing());
  // A bare "26" passes without a minor part, while a sign, a leading letter or a number too large
  // for any integer type must give false, not a wrapped or partly read value.
  const struct {
    std::string_view version;
    bool supported;
  } cases[] = {{"26.0.1", true}, {"26", true}, {"27.1", true}, {"15.6", false}, {"25.9", false},
               {"", false},      {"x26.0", false}, {"+26.0", false}, {"99999999999999999999999.1", false}};
  for (const auto& c : cases) {
    write_version(c.version);
    EXPECT_EQ(supports_domain_routing(), c.supported) << c.version;
  }
  write(kSystemVersionPlist, "not a property list");
  EXPECT_FALSE(supports_domain_routing());
}

TEST_F(RoutingFolderTest, EnabledFileWinsOverThePropertyList) {
  EXPECT_FALSE(read_routing_enabled());
  write(kRoutingPlist, "<plist/>");
  EXPECT_TRUE(routing_plist_exists());
  EXPECT_TRUE(read_routing_enabled());
  write_routing(kEnabledFile, "false\n");
  EXPECT_FALSE(read_routing_enabled());
  write_routing(kEnabledFile, "true\n");
  EXPECT_TRUE(read_routing_enabled());
  write_routing(kEnabledFile, "\"yes\"\n");
  EXPECT_TRUE(read_routing_enabled());  // not a boolean: the property list decides
  // The switch file with the quoted text is still there, so the answer turning false shows that
  // the property list was what made it true.
  std::filesystem::remove(root_.path(kRoutingPlist));
  EXPECT_FALSE(read_routing_enabled());
}

TEST_F(RoutingFolderTest, OwnerRecordDecidesWhoMayChangeTheService) {
  EXPECT_FALSE(routing_owner_recorded());
  EXPECT_EQ(owner_error(501), "ok");
  write_routing(kOwnerFile, " \n501\t\n");
  EXPECT_TRUE(routing_owner_recorded());
  EXPECT_EQ(owner_error(501), "ok");
  EXPECT_EQ(owner_error(502), "Доменной маршрутизацией управляет другой пользователь Mac");
  // 4294967296 is 2^32, one above the largest u32, and must not wrap to 0. A record that fails to
  // parse refuses even user 501; it does not count as a missing record.
  const struct {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"501.0", "invalid type: floating point `501.0`, expected u32 at line 1 column 5"},
      {"\"501\"", "invalid type: string \"501\", expected u32 at line 1 column 5"},
      {"501 502", "trailing characters at line 1 column 5"},
  };
  for (const auto& c : cases) {
    write_routing(kOwnerFile, c.text);
    EXPECT_EQ(owner_error(501), c.expected) << c.text;
  }
}

TEST_F(RoutingFolderTest, OperationLockIsExclusiveAcrossProcesses) {
  Result<RoutingOperationLock> lock = lock_routing_operation();
  ASSERT_TRUE(lock) << lock.error().chain();
  EXPECT_EQ(std::filesystem::status(routing_file_on_disk(kOperationLockFile)).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The parent keeps its lock while the child tries. Failures recorded in the child would not
  // reach the parent, so the child answers by exit status, and _exit skips the destructors and
  // exit handlers it inherited.
  const pid_t child = fork();
  if (child == 0) {
    Result<RoutingOperationLock> second = lock_routing_operation();
    _exit(!second && second.error().chain() ==
                         "Другая операция уже меняет доменные правила. Дождитесь её завершения."
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  { RoutingOperationLock released = std::move(*lock); }
  // The inner block took the lock over and released it at its end; `lock` still exists but holds
  // nothing, so a new attempt must succeed.
  EXPECT_TRUE(lock_routing_operation());
}

TEST_F(RoutingFolderTest, OperationLockRefusesALinkOrAPipe) {
  std::ofstream(root_.path("/elsewhere")) << "";
  std::filesystem::create_symlink("/elsewhere", routing_file_on_disk(kOperationLockFile));
  Result<RoutingOperationLock> linked = lock_routing_operation();
  ASSERT_FALSE(linked);
  // ELOOP is what open reports for a symbolic link it was told not to follow.
  EXPECT_EQ(linked.error().os_error(), ELOOP);

  std::filesystem::remove(routing_file_on_disk(kOperationLockFile));
  ASSERT_EQ(mkfifo(routing_file_on_disk(kOperationLockFile).c_str(), 0600), 0);
  Result<RoutingOperationLock> piped = lock_routing_operation();  // must not wait for a reader
  ASSERT_FALSE(piped);
  // ENXIO is the answer to a non-blocking open for writing when a pipe has no reader; a blocking
  // open would hang the test.
  EXPECT_EQ(piped.error().os_error(), ENXIO);
}

TEST_F(RoutingFolderTest, RoutingFolderMustBeRootOwnedAndClosed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the folder";
  std::filesystem::permissions(root_.path(kRoutingFolder), std::filesystem::perms(0755));
  EXPECT_TRUE(ensure_routing_folder());
  std::filesystem::permissions(root_.path(kRoutingFolder), std::filesystem::perms(0775));
  Result<void> loose = ensure_routing_folder();
  ASSERT_FALSE(loose);
  EXPECT_TRUE(loose.error().chain().starts_with("Небезопасный каталог")) << loose.error().chain();
  std::filesystem::remove_all(root_.path(kRoutingFolder));
  // A missing folder is no error: it is created with the mode that the check accepts.
  EXPECT_TRUE(ensure_routing_folder());
  EXPECT_EQ(std::filesystem::status(root_.path(kRoutingFolder)).permissions(), std::filesystem::perms(0755));
}

TEST_F(RoutingFolderTest, RemoveFileIfExists) {
  write_routing("x.json", "{}");
  EXPECT_TRUE(remove_file_if_exists(routing_file_on_disk("x.json")));
  EXPECT_FALSE(std::filesystem::exists(routing_file_on_disk("x.json")));
  EXPECT_TRUE(remove_file_if_exists(routing_file_on_disk("x.json")));
}

}  // namespace
}  // namespace brivel::domain_routing
