/*
 * Checks the file operations on a real temporary folder: exact modes under different umasks, whole
 * replacement, linking without replacement, bounded reads and the rules for root's folders. The
 * tests compare both the outcome and what is left in the folder, so a forgotten temporary file
 * shows up as an extra name. Error texts are compared word for word, including the system's own,
 * which ties those expectations to Linux error numbers. One test needs root, because it hands
 * folders to another owner.
 */
#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace brivel::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own and a known umask. The umask belongs to the whole process,
// so the old value is put back in TearDown and tests may change it freely.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "brivel-files-XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer, which is why the pattern is a
    // mutable local.
    dir_ = mkdtemp(pattern.data());
    saved_umask_ = umask(022);
  }
  void TearDown() override {
    umask(saved_umask_);
    fs::remove_all(dir_);
  }

  // Reads the entry itself through lstat, not a link's target, and drops the file type bits so
  // that the result compares directly with a value such as 0644.
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  // The names in the folder, sorted.
  std::vector<std::string> entries() const {
    // Sorted because directory_iterator promises no order.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void write_plain(const fs::path& path, const std::string& content) const { std::ofstream(path) << content; }
  static bool is_root() { return geteuid() == 0; }

  fs::path dir_;
  mode_t saved_umask_ = 0;
};

// Pairs modes with umasks that would spoil them: 0644 created under 077 would come out as 0600 if
// the mode were not set again afterwards. From the second case on, the target exists already, so
// replacement is covered too.
TEST_F(FilesTest, WritesExactModeAndContentWhateverTheUmask) {
  const struct {
    mode_t umask_value;
    mode_t mode;
    bool durable;
  } cases[] = {{077, 0644, true}, {022, 0600, false}, {0, 0600, true}, {027, 0644, false}};
  for (const auto& c : cases) {
    umask(c.umask_value);
    const fs::path target = dir_ / "state.json";
    ASSERT_TRUE(write_file_atomically(target, "{\"phase\":\"off\"}", c.mode, c.durable));
    EXPECT_EQ(mode_of(target), c.mode) << std::oct << c.umask_value;
    EXPECT_EQ(read_regular_file(target).value(), "{\"phase\":\"off\"}");
  }
  // One name after four writes shows that no temporary file stayed behind.
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, ReplacesAnExistingTargetWhole) {
  const fs::path target = dir_ / "routes.json";
  // Far longer than the new content, so an overwrite in place without truncation would leave a
  // visible tail.
  write_plain(target, std::string(10'000, 'o'));
  ASSERT_TRUE(write_file_atomically(target, "new", 0600, true));
  EXPECT_EQ(read_regular_file(target).value(), "new");
  // Empty content is a valid write and must give an empty file, not keep the old one.
  ASSERT_TRUE(write_file_atomically(target, "", 0600, false));
  EXPECT_EQ(read_regular_file(target).value(), "");
}

TEST_F(FilesTest, LinksANewFileButNeverReplacesAName) {
  umask(077);
  const fs::path target = dir_ / "brivel-corp.test";
  ASSERT_TRUE(link_new_file(target, "domain corp.test\n", 0644));
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(read_regular_file(target).value(), "domain corp.test\n");
  Result<void> again = link_new_file(target, "other", 0644);
  ASSERT_FALSE(again);
  // The caller can recognise a taken name by its error number, and the first content must survive
  // the refused attempt.
  EXPECT_EQ(again.error().os_error(), EEXIST);
  EXPECT_EQ(read_regular_file(target).value(), "domain corp.test\n");
  fs::create_symlink("/nonexistent", dir_ / "dangling");  // a link is a name too, even a dangling one
  EXPECT_FALSE(link_new_file(dir_ / "dangling", "x", 0644));
  // Had the link been followed, the write would have created its target.
  EXPECT_FALSE(fs::exists("/nonexistent"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"brivel-corp.test", "dangling"}));
}

// Covers both paths that has_no_parent rejects, before anything is opened.
TEST_F(FilesTest, WriteWithoutParentFolderFails) {
  for (const char* target : {"", "/"}) {
    Result<void> written = write_file_atomically(target, "x", 0600, true);
    ASSERT_FALSE(written) << target;
    EXPECT_EQ(written.error().chain(), "Нет каталога");
  }
}

TEST_F(FilesTest, BareFileNameWritesIntoTheCurrentFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  Result<void> written = write_file_atomically("bare.json", "x", 0600, true);
  // Restored before the assertion, because a failing ASSERT leaves the test at once and would
  // strand later tests in a folder about to be deleted.
  fs::current_path(before);
  ASSERT_TRUE(written) << written.error().chain();
  EXPECT_EQ(read_regular_file(dir_ / "bare.json").value(), "x");
}

TEST_F(FilesTest, WriteIntoAMissingFolderFailsAtTheTemporaryFile) {
  Result<void> written = write_file_atomically(dir_ / "missing" / "state.json", "x", 0600, true);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is_not_found());
  // The message names a temporary file although none was created; its six random characters are
  // left out of the comparison.
  const std::string prefix = " at path " + (dir_ / "missing" / ".tmp").string();
  EXPECT_NE(written.error().chain().find(prefix), std::string::npos) << written.error().chain();
  EXPECT_TRUE(entries().empty());
}

TEST_F(FilesTest, FailedRenameLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "occupied";
  // A file cannot be renamed over a folder, so the write gets through all its preparation and
  // fails at the last step.
  fs::create_directory(target);
  write_plain(target / "keep", "kept");
  Result<void> written = write_file_atomically(target, "x", 0600, true);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().os_error().has_value());
  EXPECT_EQ(entries(), std::vector<std::string>{"occupied"});
  EXPECT_EQ(read_regular_file(target / "keep").value(), "kept");
}

// Contrasts three failures: a folder in the target's place fails at the rename, while a missing
// parent and a path without one fail earlier and leave at_rename false.
TEST_F(FilesTest, OnlyARefusedRenameIsReportedAsTheRenamesFailure) {
  const fs::path occupied = dir_ / "occupied";
  fs::create_directory(occupied);
  auto at_rename = write_file_atomically_at(occupied, "x", 0600, true);
  ASSERT_FALSE(at_rename);
  EXPECT_TRUE(at_rename.error().at_rename);
  EXPECT_EQ(at_rename.error().error.display(), "Is a directory (os error 21)");

  auto before = write_file_atomically_at(dir_ / "missing" / "state.json", "x", 0600, true);
  ASSERT_FALSE(before);
  EXPECT_FALSE(before.error().at_rename);
  EXPECT_TRUE(before.error().error.is_not_found());
  EXPECT_EQ(write_file_atomically_at("/", "x", 0600, true).error().error.display(), "Нет каталога");
  EXPECT_TRUE(write_file_atomically_at(dir_ / "fine", "x", 0600, true));
}

TEST_F(FilesTest, ReadsOnlyRegularFilesUpToOneMebibyte) {
  write_plain(dir_ / "empty", "");
  // Exactly at the limit and one byte above it, the two sides of the check in read_to_end.
  write_plain(dir_ / "exact", std::string(kMaxReadSize, 'a'));
  write_plain(dir_ / "over", std::string(kMaxReadSize + 1, 'a'));
  fs::create_symlink(dir_ / "exact", dir_ / "link");
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);

  EXPECT_EQ(read_regular_file(dir_ / "empty").value(), "");
  EXPECT_EQ(read_regular_file(dir_ / "exact").value().size(), kMaxReadSize);

  // Each entry is refused at a different point: the link and the absent name when opening, the
  // folder and the pipe by the type check, the large file while reading.
  const struct {
    const char* name;
    std::string expected;
  } failures[] = {
      {"over", "Файл " + (dir_ / "over").string() + " слишком большой"},
      {"folder", "Ожидался обычный файл " + (dir_ / "folder").string()},
      // A pipe without writer must not block the reader.
      {"pipe", "Ожидался обычный файл " + (dir_ / "pipe").string()},
      {"link", "Too many levels of symbolic links (os error 40)"},
      {"absent", "No such file or directory (os error 2)"},
  };
  for (const auto& c : failures) {
    Result<std::string> read = read_regular_file(dir_ / c.name);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().chain(), c.expected);
  }
  EXPECT_TRUE(read_regular_file(dir_ / "absent").error().is_not_found());
  // A device opens without trouble, so it is the type check that has to refuse it.
  EXPECT_EQ(read_regular_file("/dev/null").error().chain(), "Ожидался обычный файл /dev/null");
}

// Works without root, since a folder the function has just made is not put through the ownership
// check. Umask 077 would strip 0755 down to 0700, and umask 0 shows that no extra bits appear.
TEST_F(FilesTest, CreatesAMissingRootFolderWithExactlyItsMode) {
  umask(077);
  ASSERT_TRUE(ensure_root_directory(dir_ / "routing", 0755));
  EXPECT_EQ(mode_of(dir_ / "routing"), 0755u);
  umask(0);
  ASSERT_TRUE(ensure_root_directory(dir_ / "journal", 0700));
  EXPECT_EQ(mode_of(dir_ / "journal"), 0700u);

  // Only the last component is created; a missing parent is an error.
  Result<void> deep = ensure_root_directory(dir_ / "no" / "parent", 0700);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().is_not_found());
}

TEST_F(FilesTest, AcceptsOnlyARootOwnedFolderNobodyElseCanWrite) {
  if (!is_root()) GTEST_SKIP() << "needs root to own and hand over folders";
  const fs::path good = dir_ / "good";
  fs::create_directory(good);
  chmod(good.c_str(), 0755);
  // The mode argument applies to new folders: asking for 0700 accepts the existing 0755 and leaves
  // it alone.
  ASSERT_TRUE(ensure_root_directory(good, 0700));
  EXPECT_EQ(mode_of(good), 0755u) << "an existing folder keeps its mode";

  // One broken rule per row: write access for the group, write access for others, and an owner
  // other than root.
  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;
  } unsafe[] = {{"group-writable", 0775, 0}, {"world-writable", 0757, 0}, {"user-owned", 0755, 501}};
  for (const auto& c : unsafe) {
    const fs::path folder = dir_ / c.name;
    fs::create_directory(folder);
    // Set explicitly because the fixture's umask 022 strips the very write bits under test when
    // the folder is created.
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    ASSERT_EQ(chown(folder.c_str(), c.owner, 0), 0);
    Result<void> checked = ensure_root_directory(folder, 0700);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().chain(), "Небезопасный каталог " + folder.string());
    // A refused folder is reported, not repaired.
    EXPECT_EQ(mode_of(folder), c.mode) << c.name;
  }
  // The link leads to a folder that passes on its own, so the refusal comes from the link itself.
  fs::create_directory_symlink(good, dir_ / "link");
  write_plain(dir_ / "file", "");
  for (const char* name : {"link", "file"}) {
    Result<void> checked = ensure_root_directory(dir_ / name, 0700);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().chain(), "Небезопасный каталог " + (dir_ / name).string());
  }
}

}  // namespace
}  // namespace brivel::platform
