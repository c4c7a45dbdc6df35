/*
 * Runs prepare_private_folder on a data folder inside a simulated Mac. SetUp leaves that folder at
 * mode 0700; each test then puts WebKit or the data folder itself into one state, makes the call
 * and compares the returned path, the mode or the whole error text. Success must give the
 * canonical host path, while a refusal must name the folder at fault by its macOS path.
 */
#include "platform/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/test_sysroot.h"

namespace brivel::platform {
namespace {

namespace fs = std::filesystem;

class PrivateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = sysroot_.path(kData);
    fs::create_directories(data_);
    // create_directories obeys the umask, so a umask of 0002 would leave 0775 here. The explicit
    // 0700 gives every test the same start.
    fs::permissions(data_, fs::perms(0700));
    fs::create_directories(sysroot_.path("/elsewhere"));
  }
  // lstat shows a link as a link, not as its target. The type bits stay in the result, so callers
  // compare with S_IFDIR | 0700 and not with 0700 alone.
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
  }
  std::string refusal(std::string_view reason) const {
    return std::string("Небезопасный каталог ") + kData + "/WebKit: " + std::string(reason);
  }

  static constexpr const char* kData = "/Users/anna/Library/Application Support/Pathmere";
  TestSysroot sysroot_;
  fs::path data_;
};

TEST_F(PrivateFolderTest, CreatesTheFolderForTheOwnerOnlyWhateverTheUmask) {
  // Under umask 0777 a mkdir with mode 0700 yields 0000, so the 0700 expected below takes more
  // than a mode passed at creation. The mask belongs to the whole process and is restored before
  // ASSERT_TRUE can leave the test.
  const mode_t saved = umask(0777);
  Result<fs::path> made = prepare_private_folder(data_ / "WebKit");
  umask(saved);
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_EQ(*made, fs::canonical(data_ / "WebKit"));
  EXPECT_EQ(mode_of(*made), S_IFDIR | 0700);
  // Again: the existing folder is taken as it is.
  fs::permissions(*made, fs::perms(0750));
  EXPECT_EQ(prepare_private_folder(data_ / "WebKit").value(), *made);
  EXPECT_EQ(mode_of(*made), S_IFDIR | 0750);
}

TEST_F(PrivateFolderTest, GivesTheResolvedPathWhenTheDataFolderIsReachedThroughALink) {
  // A link in the data folder's own path stays inside the simulated Mac, and the library is handed
  // the folder it leads to, not a path with a link in it.
  fs::create_directory_symlink("/Users/anna", sysroot_.path("/Users/link"));
  // The link's target is absolute: followed by the host's rules it would mean /Users/anna at the
  // host's root, so success needs a resolution that starts again at the simulated root.
  Result<fs::path> made = prepare_private_folder(sysroot_.path("/Users/link/Library/Application Support/Pathmere/WebKit"));
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_EQ(*made, fs::canonical(data_) / "WebKit");
}

TEST_F(PrivateFolderTest, RefusesAFolderThatIsNotPlainlyTheUsersOwn) {
  const fs::path folder = data_ / "WebKit";
  const struct {
    const char* name;
    std::function<void()> plant;
    std::string reason;
  } cases[] = {
      {"a link to a folder elsewhere", [&] { fs::create_directory_symlink(sysroot_.path("/elsewhere"), folder); },
       "это символическая ссылка"},
      {"a link to nothing", [&] { fs::create_directory_symlink("/nowhere", folder); }, "это символическая ссылка"},
      {"a file", [&] { std::ofstream(folder) << "x"; }, "это не каталог"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(folder.c_str(), 0600), 0); }, "это не каталог"},
      {"a folder others may write", [&] { fs::create_directory(folder); fs::permissions(folder, fs::perms(0777)); },
       "в него могут писать другие пользователи"},
  };
  for (const auto& c : cases) {
    c.plant();
    Result<fs::path> made = prepare_private_folder(folder);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().chain(), refusal(c.reason)) << c.name;
    // remove deletes a link and not its target, and a directory only while it is empty. The next
    // case can then plant its own object at the same path.
    fs::remove(folder);
  }
  // The first case's link led here, so an empty folder shows that nothing was created through it.
  EXPECT_TRUE(fs::is_empty(sysroot_.path("/elsewhere")));
}

TEST_F(PrivateFolderTest, RefusesADataFolderOthersMayWrite) {
  fs::permissions(data_, fs::perms(0777));
  Result<fs::path> made = prepare_private_folder(data_ / "WebKit");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().chain(),
            std::string("Небезопасный каталог ") + kData + ": в него могут писать другие пользователи");
  // The refusal has to come before WebKit is created, not after.
  EXPECT_FALSE(fs::exists(data_ / "WebKit"));
}

TEST_F(PrivateFolderTest, RefusesAFolderOfAnotherUser) {
  // Root passes ordinary permission checks, so the refusals below must come from comparing owners
  // and not from a failed open.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  const fs::path folder = data_ / "WebKit";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0700));
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  Result<fs::path> made = prepare_private_folder(folder);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().chain(), refusal("его владелец — другой пользователь (UID 65534)"));
  // A data folder of another user: its owner could put a link in the folder's place.
  ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
  // WebKit is root's again by now, which leaves the data folder as the only one at fault; the
  // expected text therefore ends at kData without /WebKit.
  ASSERT_EQ(chown(data_.c_str(), 65534, 65534), 0);
  made = prepare_private_folder(folder);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().chain(), std::string("Небезопасный каталог ") + kData +
                                      ": его владелец — другой пользователь (UID 65534)");
}

}  // namespace
}  // namespace brivel::platform
