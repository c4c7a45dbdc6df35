/*
 * Runs StagingTree on a real temporary folder that holds "tree", the staging root, and "outside",
 * a sibling that stands for everything beyond it. The tests build entries through the tree and
 * then look at the disk with std::filesystem, so the results do not rest on the class's own
 * answers alone. An "outside" that stays empty shows that no refused name got through.
 */
#include "platform/staging_tree.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace brivel::platform {
namespace {

namespace fs = std::filesystem;

class StagingTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "brivel-staging-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in `pattern` itself, so the string must be a writable, non-const
    // one.
    base_ = ::mkdtemp(pattern.data());
    fs::create_directory(base_ / "tree");
    fs::create_directory(base_ / "outside");
    Result<StagingTree> tree = StagingTree::open(base_ / "tree");
    ASSERT_TRUE(tree) << tree.error().chain();
    tree_.emplace(std::move(*tree));
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_;
  // Optional because StagingTree has no default constructor; SetUp fills it once the folder
  // exists.
  std::optional<StagingTree> tree_;
};

TEST_F(StagingTreeTest, BuildsFoldersFilesAndLinksInside) {
  // Only the last folder gets 0750; "A.app" and "Contents" are made as missing parents.
  ASSERT_TRUE(tree_->make_folder("A.app/Contents/MacOS", 0750));
  Result<UniqueFd> file = tree_->create_file("A.app/Contents/MacOS/pathmere", 0755);
  ASSERT_TRUE(file) << file.error().chain();
  ASSERT_EQ(::write(file->get(), "x", 1), 1);
  ASSERT_TRUE(tree_->make_link("A.app/Contents/Current", "MacOS"));
  EXPECT_EQ(fs::status(base_ / "tree/A.app/Contents/MacOS").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(base_ / "tree/A.app/Contents/MacOS/pathmere").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::read_symlink(base_ / "tree/A.app/Contents/Current"), "MacOS");
  EXPECT_EQ(tree_->holds_regular_file("A.app/Contents/MacOS/pathmere"), true);
  EXPECT_EQ(tree_->holds_regular_file("A.app/Contents/Current"), false);
  // The missing parent is an answer of false, not an error.
  EXPECT_EQ(tree_->holds_regular_file("A.app/missing/x"), false);
}

TEST_F(StagingTreeTest, RefusesNamesThatLeaveOrReplaceOrPassThroughLinks) {
  ASSERT_TRUE(tree_->make_folder("a", 0755));
  // Seen from tree/a, the two ".." steps lead to the base folder, so this link really does reach
  // "outside".
  ASSERT_TRUE(tree_->make_link("a/out", "../../outside"));
  ASSERT_TRUE(tree_->make_link("a/abs", (base_ / "outside").string()));
  ASSERT_TRUE(tree_->create_file("a/f", 0644));
  for (std::string_view name : {"../outside/x", "/tmp/x", "a/../../outside/x", "a/./f2", "", "a//f3",
                                "a/out/x", "a/abs/x"}) {
    EXPECT_FALSE(tree_->create_file(name, 0644)) << name;
    // The suffix makes the name under test a parent: "" becomes the absolute "/d", and "a/out/x/d"
    // must stop at the link "out".
    EXPECT_FALSE(tree_->make_folder(std::string(name) + "/d", 0755)) << name;
  }
  EXPECT_FALSE(tree_->create_file("a/f", 0644));    // never replaced
  EXPECT_FALSE(tree_->create_file("a/out", 0644));  // nor a link written through
  EXPECT_FALSE(tree_->make_folder("a/f", 0755));
  EXPECT_TRUE(fs::is_empty(base_ / "outside"));
}

TEST_F(StagingTreeTest, ExchangeSwapsTwoFoldersAtOnce) {
  fs::create_directory(base_ / "outside/old");
  std::ofstream(base_ / "outside/old/mark") << "old";
  ASSERT_TRUE(tree_->make_folder("new", 0755));
  ASSERT_TRUE(exchange_entries(base_ / "tree/new", base_ / "outside/old"));
  EXPECT_TRUE(fs::exists(base_ / "tree/new/mark"));
  EXPECT_TRUE(fs::is_empty(base_ / "outside/old"));
  // Both entries must exist, so this swap fails and leaves the empty folder from the first swap
  // where it was.
  EXPECT_FALSE(exchange_entries(base_ / "tree/missing", base_ / "outside/old"));
  EXPECT_TRUE(fs::is_empty(base_ / "outside/old"));
}

}  // namespace
}  // namespace brivel::platform
