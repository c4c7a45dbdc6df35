/*
 * Checks that file operations on mapped paths stay inside the simulated Mac, even when links, ".."
 * steps or a renamed root point elsewhere. Each test prepares the root and a separate host folder,
 * runs the operations through system_path, and then inspects both sides directly on disk. The host
 * folder starts with one file, "secret", so an added, removed or changed entry there reveals an
 * escape. The last test applies the same boundary to looking up programs.
 */
#include "platform/sysroot_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/system_path.h"
#include "platform/test_sysroot.h"

namespace brivel::platform {
namespace {

namespace fs = std::filesystem;

// A simulated Mac and, beside it, a folder that stands for the host: nothing done through a mapped
// path may ever show up there.
class SysrootBoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "brivel-host-XXXXXX").string();
    host_ = mkdtemp(pattern.data());
    std::ofstream(host_ / "secret") << "host";
  }
  void TearDown() override { fs::remove_all(host_); }

  // Lists names only, sorted because directory order is not fixed; a changed file content needs
  // its own check.
  std::vector<std::string> host_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(host_)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The file operations a mapped path is used with, each aimed at `mac_folder`/`name`.
  struct Operation {
    const char* what;
    std::function<bool(const fs::path&)> run;  // true when it succeeded
  };
  // Each lambda reduces a different result type to success or failure, so one loop can run them
  // all. The order matters: "remove" comes last and clears a file that the earlier steps left
  // under the same name.
  static std::vector<Operation> operations() {
    return {
        {"atomic write", [](const fs::path& p) { return write_file_atomically(p, "x", 0600, true).has_value(); }},
        {"root folder", [](const fs::path& p) { return ensure_root_directory(p, 0700).has_value(); }},
        {"folders", [](const fs::path& p) { return create_folders(p, 0700).has_value(); }},
        {"read", [](const fs::path& p) { return read_regular_file(p).has_value(); }},
        {"read through links", [](const fs::path& p) { return read_bounded_file(p, 100, FinalLink::Follow).has_value(); }},
        {"create", [](const fs::path& p) { return open_path(p, O_RDWR | O_CREAT, 0600).has_value(); }},
        {"remove", [](const fs::path& p) { return remove_file(p).has_value(); }},
    };
  }

  TestSysroot mac_;
  fs::path host_;
};

// The root is the folder opened at start-up: its parent swapped for a link afterwards, or the
// root's own name, moves no later write into another folder.
TEST_F(SysrootBoundaryTest, ALaterSwapOfTheRootOrItsParentHasNoEffect) {
  const fs::path mac = host_ / "parent/mac";
  TestSysroot::mark(mac);
  // A second root with the same last name: once "parent" is swapped, the old path host_/parent/mac
  // leads here.
  TestSysroot::mark(host_ / "other/mac");
  setenv("BRIVEL_SYSROOT", mac.c_str(), 1);
  // Makes the new BRIVEL_SYSROOT take effect; otherwise the root already remembered would stay in
  // use.
  reset_sysroot_for_testing();
  // This first use opens and keeps the root's descriptor. Without it the root would first be
  // opened after the swap, and the test would prove nothing.
  ASSERT_TRUE(write_file_atomically(system_path("/before.json"), "x", 0600, false));

  fs::rename(host_ / "parent", host_ / "parent-moved");
  fs::create_directory_symlink(host_ / "other", host_ / "parent");
  // system_path still gives the old name, which now leads to other/mac; only the kept descriptor
  // leads to parent-moved/mac.
  ASSERT_TRUE(write_file_atomically(system_path("/after.json"), "x", 0600, false));
  ASSERT_TRUE(create_folders(system_path("/Users/root/Library"), 0755));
  EXPECT_TRUE(fs::exists(host_ / "parent-moved/mac/after.json"));
  EXPECT_TRUE(fs::exists(host_ / "parent-moved/mac/Users/root/Library"));
  EXPECT_FALSE(fs::exists(host_ / "other/mac/after.json"));
  EXPECT_FALSE(fs::exists(host_ / "other/mac/Users"));
  // A file written before the swap is still found under the same mapped path.
  EXPECT_EQ(read_regular_file(system_path("/before.json")).value_or(""), "x");
}

TEST_F(SysrootBoundaryTest, ParentStepsUnderTheRootAreRefused) {
  // relative_path() is needed because joining an absolute path with `/` would drop everything
  // before it. The result has ".." components below the root, which must be refused before
  // anything is opened.
  const fs::path escape = system_path("/etc/../..") / host_.relative_path() / "secret";
  for (const Operation& op : operations()) {
    EXPECT_FALSE(op.run(escape)) << op.what;
  }
  Result<std::string> read = read_regular_file(escape);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "Путь " + escape.string() + " выходит за пределы имитации Mac");
  // "secret" is still there and nothing joined it, so neither the create nor the remove reached
  // the host.
  EXPECT_EQ(host_entries(), std::vector<std::string>{(host_ / "secret").string()});
}

TEST_F(SysrootBoundaryTest, LinksPlantedInsideResolveInsideTheRoot) {
  fs::create_directories(mac_.path("/Library"));
  // An absolute link means the Mac's path, a relative one may climb no higher than the root.
  fs::create_directory_symlink(host_, mac_.path("/Library/absolute"));
  // From /Library the first ".." reaches the root and the other five stay there, so the rest of
  // the path is looked up inside the simulated Mac.
  fs::create_directory_symlink(fs::path("../../../../../..") / host_.relative_path(), mac_.path("/Library/relative"));
  fs::create_symlink(host_ / "secret", mac_.path("/Library/file-link"));
  // Gives both links a folder to land in inside the root. Without it the operations would fail for
  // plain absence and not test the boundary.
  fs::create_directories(mac_.root() / host_.relative_path());
  for (const char* link : {"/Library/absolute", "/Library/relative"}) {
    for (const Operation& op : operations()) {
      // The results are ignored on purpose: an operation may well succeed on the copy inside the
      // root, and only the host's state counts.
      op.run(system_path(link) / "secret");
      op.run(system_path(link) / "new");
    }
  }
  // The link means the copy of "secret" inside the root, which the "remove" step has cleared; a
  // successful read would have come from the host.
  EXPECT_FALSE(read_bounded_file(system_path("/Library/file-link"), 100, FinalLink::Follow));
  EXPECT_EQ(host_entries(), std::vector<std::string>{(host_ / "secret").string()});
  // The name list cannot show an overwritten file, so the content is compared as well.
  std::ifstream secret(host_ / "secret");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "host");
  // What the links did reach is the simulated Mac's own copy of the host's path.
  ASSERT_TRUE(write_file_atomically(system_path("/Library/absolute/kept"), "x", 0600, false));
  ASSERT_TRUE(write_file_atomically(system_path("/Library/relative/kept2"), "x", 0600, false));
  EXPECT_TRUE(fs::exists(mac_.root() / host_.relative_path() / "kept"));
  EXPECT_TRUE(fs::exists(mac_.root() / host_.relative_path() / "kept2"));
}

TEST_F(SysrootBoundaryTest, LinkInsideTheRootStillWorksAsOnTheMac) {
  fs::create_directories(mac_.path("/private/etc"));
  // The link's absolute target starts at the simulated root, so /etc/hosts must land in the root's
  // own /private/etc.
  fs::create_directory_symlink("/private/etc", mac_.path("/etc"));
  ASSERT_TRUE(write_file_atomically(system_path("/etc/hosts"), "127.0.0.1 localhost\n", 0644, true));
  EXPECT_EQ(read_bounded_file(system_path("/etc/hosts"), 100, FinalLink::Follow).value(), "127.0.0.1 localhost\n");
  EXPECT_TRUE(fs::is_regular_file(mac_.path("/private/etc/hosts")));
}

TEST_F(SysrootBoundaryTest, ProgramsLiveInTheRootsOwnFolders) {
  mac_.copy_program("/sbin/route", "/bin/true");
  fs::create_directory_symlink("/usr/bin", mac_.path("/linked-bin"));
  // The link's target exists inside the root but stays empty, so /linked-bin/true can be found
  // only by wrongly using the host's /usr/bin.
  fs::create_directories(mac_.path("/usr/bin"));
  // "/sbin/../sbin/route" would end at the existing program, yet it is refused for its ".." alone.
  // "/sbin" fails as a folder, and "sbin/route" is relative and so is not mapped into the root.
  const struct {
    const char* program;
    bool found;
  } cases[] = {{"/sbin/route", true},      {"/sbin/../sbin/route", false}, {"/sbin/../../bin/true", false},
               {"/linked-bin/true", false}, {"/sbin", false},               {"sbin/route", false},
               {"/usr/bin/true", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(program_path(c.program).has_value(), c.found) << c.program;
  }
}

}  // namespace
}  // namespace brivel::platform
