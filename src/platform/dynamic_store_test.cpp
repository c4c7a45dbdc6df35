/*
 * Exercises the folder-backed store through its public interface, then the in-memory store through
 * the override that ScopedDynamicStore installs. The folder tests point BRIVEL_SYSROOT at a
 * temporary root and open a new session for each operation, so a value read back must have come
 * from disk. The last test checks that a session opened during the override writes into the shared
 * memory object, and that this object can be told to refuse changes.
 */
#include "platform/dynamic_store.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/memory_dynamic_store.h"
#include "platform/test_sysroot.h"
#include "platform/system_path.h"

namespace brivel::platform {
namespace {

// The class [^/]+ spans exactly one path component, and the anchors shut out keys with another
// prefix or a longer tail.
constexpr std::string_view kIpv4State = "^State:/Network/Service/[^/]+/IPv4$";

class FolderDynamicStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time in separate roots.
    root_ = std::filesystem::temp_directory_path() / ("brivel-store-" + std::to_string(getpid()));
    std::filesystem::create_directories(root_);
    TestSysroot::mark(root_);
    setenv("BRIVEL_SYSROOT", root_.c_str(), 1);
    // Must follow the change of the variable, here and in TearDown, so that no root from an
    // earlier setting stays in use.
    reset_sysroot_for_testing();
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    unsetenv("BRIVEL_SYSROOT");
    reset_sysroot_for_testing();
  }
  std::unique_ptr<DynamicStore> open() {
    Result<std::unique_ptr<DynamicStore>> store = open_dynamic_store("Pathmere");
    EXPECT_TRUE(store);
    return std::move(*store);
  }
  // Folds a failed read into none after recording the failure, so a comparison with nullopt can be
  // trusted only together with the EXPECT.
  std::optional<std::string> read(std::string_view key) {
    Result<std::optional<std::string>> value = open()->copy_value_xml(key);
    EXPECT_TRUE(value) << value.error().chain();
    return value ? *value : std::nullopt;
  }
  std::filesystem::path root_;
};

TEST_F(FolderDynamicStoreTest, KeepsValuesAcrossSessionsInsideTheSysroot) {
  ASSERT_TRUE(open()->set_value_xml("State:/Network/Global/DNS", "<plist>a</plist>"));
  // A second write to the same key replaces the first value rather than failing.
  ASSERT_TRUE(open()->set_value_xml("State:/Network/Global/DNS", "<plist>b</plist>"));
  EXPECT_EQ(read("State:/Network/Global/DNS"), "<plist>b</plist>");
  EXPECT_EQ(read("State:/Network/Global/IPv4"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(dynamic_store_folder()));
  EXPECT_TRUE(dynamic_store_folder().string().starts_with(root_.string()));

  ASSERT_TRUE(open()->remove_value("State:/Network/Global/DNS"));
  EXPECT_EQ(read("State:/Network/Global/DNS"), std::nullopt);
  // The key is already gone, so a second removal has to be refused.
  EXPECT_FALSE(open()->remove_value("State:/Network/Global/DNS"));
}

TEST_F(FolderDynamicStoreTest, ListsMatchingKeysWithOddBytesIntact) {
  // Runs before any write, when the store's folder does not exist yet: the answer is an empty
  // list, not an error.
  EXPECT_EQ(*open()->copy_key_list(kIpv4State), std::vector<std::string>{});
  // B is stored before A to show the sorting, and "x%y z" holds a percent sign and a space that
  // must survive encoding and decoding.
  for (std::string key : {"State:/Network/Service/B/IPv4", "State:/Network/Service/A/IPv4",
                          "State:/Network/Service/A/DNS", "State:/Network/Service/x%y z/IPv4",
                          "Setup:/Network/Service/A/IPv4"}) {
    ASSERT_TRUE(open()->set_value_xml(key, "<plist/>")) << key;
  }
  EXPECT_EQ(*open()->copy_key_list(kIpv4State),
            (std::vector<std::string>{"State:/Network/Service/A/IPv4", "State:/Network/Service/B/IPv4",
                                      "State:/Network/Service/x%y z/IPv4"}));
  // An unclosed group is not a valid extended regular expression, so the call fails instead of
  // matching nothing.
  EXPECT_FALSE(open()->copy_key_list("(unclosed"));
}

TEST(MemoryDynamicStore, ServesEverySessionWhileInstalled) {
  MemoryDynamicStore memory;
  {
    ScopedDynamicStore installed(memory);
    Result<std::unique_ptr<DynamicStore>> store = open_dynamic_store("Pathmere");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->set_value_xml("State:/Network/Global/IPv4", "<plist/>"));
  }
  // The override has ended, but the value stays in the object that the session wrote to.
  EXPECT_EQ(memory.values().size(), 1u);
  memory.fail_writes = true;
  EXPECT_FALSE(memory.set_value_xml("k", "v"));
  EXPECT_FALSE(memory.remove_value("State:/Network/Global/IPv4"));
}

}  // namespace
}  // namespace brivel::platform
