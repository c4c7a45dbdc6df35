/*
 * Tests path mapping, program lookup and the refusal of unsuitable roots on real temporary
 * folders. The fixture's mac_ is an accepted root to start from; tests that need another one build
 * it inside mac_, so it goes away with it, and switch over with point_at(). Since the platform
 * layer remembers its first answer, each switch or change of ownership has to be followed by a
 * reset before the next check means anything.
 */
#include "platform/system_path.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/sysroot_files.h"
#include "platform/test_sysroot.h"

namespace brivel::platform {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so no test sees another's files or remembered
// root.
class SystemPathTest : public ::testing::Test {
 protected:
  // The order matters: the variable is set first, then the remembered root is dropped, so the next
  // call reads the new name. Nothing needs restoring, as mac_ unsets the variable and resets again
  // at its end.
  void point_at(const fs::path& root) {
    setenv("BRIVEL_SYSROOT", root.c_str(), 1);
    reset_sysroot_for_testing();
  }

  TestSysroot mac_;
};

TEST_F(SystemPathTest, MapsAbsolutePathsUnderTheSysroot) {
  // Mapping joins names only, so neither file has to exist.
  EXPECT_EQ(system_path("/etc/hosts"), mac_.root() / "etc/hosts");
  EXPECT_EQ(system_path("relative/file"), fs::path("relative/file"));
  EXPECT_EQ(shown_path(mac_.path("/Library/Application Support/Pathmere/501/state.json")),
            "/Library/Application Support/Pathmere/501/state.json");
  // A path outside the root has no macOS name and is shown as given.
  EXPECT_EQ(shown_path("/var/tmp/elsewhere"), "/var/tmp/elsewhere");
}

TEST_F(SystemPathTest, RefusesAProgramWithoutStandIn) {
  Result<fs::path> missing = program_path("/sbin/route");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Нет программы /sbin/route в имитации Mac");

  fs::create_directories(mac_.path("/sbin"));
  std::ofstream(mac_.path("/sbin/route")) << "#!/bin/sh\n";
  // The stream creates the file without execute bits, and open_program() refuses a file that has
  // none.
  chmod(mac_.path("/sbin/route").c_str(), 0755);
  Result<fs::path> found = program_path("/sbin/route");
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(*found, mac_.path("/sbin/route"));
}

// Messages name the macOS path, never where the simulated Mac lies on the host: they reach status
// files and the user's reports.
TEST_F(SystemPathTest, ReadersAndWritersNameTheMacPath) {
  const fs::path state = system_path("/Library/Application Support/Pathmere/501/state.json");
  // Makes a folder where the reader expects the state file, so the path exists but is of the wrong
  // kind.
  fs::create_directories(state);
  Result<std::string> folder = read_regular_file(state);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().chain(), "Ожидался обычный файл /Library/Application Support/Pathmere/501/state.json");

  const fs::path big = system_path("/Library/big.json");
  // Twenty bytes against a limit of ten.
  std::ofstream(big) << std::string(20, 'x');
  Result<std::string> large = read_bounded_file(big, 10, FinalLink::Refuse);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().chain(), "Файл /Library/big.json слишком большой");

  fs::create_directories(system_path("/Library/Open"));
  // Set explicitly, since the process's umask would trim the mode given at creation.
  fs::permissions(system_path("/Library/Open"), fs::perms(0777));
  Result<void> unsafe = ensure_root_directory(system_path("/Library/Open"), 0700);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().chain(), "Небезопасный каталог /Library/Open");

  Result<void> escape = write_file_atomically(system_path("/Library/missing/file.json"), "x", 0600, false);
  ASSERT_FALSE(escape);
  // Only the absence of the host path is checked, which leaves the system's own wording free to
  // vary.
  EXPECT_EQ(escape.error().chain().find(mac_.root().string()), std::string::npos) << escape.error().chain();
}

// A program entry must end at a regular file inside the root: a link to a host program (absolute
// or climbing) leads to the root's own copy of that path, which is not there.
TEST_F(SystemPathTest, AProgramEntryLinkedToTheHostIsRefused) {
  fs::create_directories(mac_.path("/sbin"));
  fs::create_directories(mac_.path("/usr/bin"));
  fs::create_symlink("/bin/true", mac_.path("/sbin/route"));
  // Far more ".." steps than "/usr/bin" is deep: the lookup stops climbing at the simulated root,
  // so the link means "/bin/true" inside it.
  fs::create_symlink("../../../../../../../../bin/true", mac_.path("/usr/bin/dig"));
  for (const char* program : {"/sbin/route", "/usr/bin/dig"}) {
    Result<UniqueFd> opened = open_program(program);
    ASSERT_FALSE(opened) << program;
    EXPECT_EQ(opened.error().display(), fmt::format("Нет программы {} в имитации Mac", program));
  }
  // A link inside the Mac is followed as on the Mac.
  mac_.copy_program("/bin/true", "/bin/true");
  // The links are unchanged; only their target now exists inside the root. This shows that the
  // refusals above came from the missing target and not from the links themselves.
  EXPECT_TRUE(open_program("/sbin/route"));
  EXPECT_TRUE(open_program("/usr/bin/dig"));
}

// Every folder that is not a simulated Mac of the sim's making is refused before anything is
// touched: nothing is opened, created or started in it.
TEST_F(SystemPathTest, OnlyAMarkedFolderIsASimulatedMac) {
  const fs::path empty = mac_.path("/empty");
  fs::create_directories(empty);
  const fs::path real = mac_.path("/real");
  // An acceptable Mac, used twice: as the target of the link below, and at the end as the root
  // that must work.
  TestSysroot::mark(real);
  const fs::path linked = mac_.path("/link-to-real");
  // Everything behind this link is in order, so the link itself is the only ground for refusal.
  fs::create_directory_symlink(real, linked);
  const fs::path mark_is_link = mac_.path("/mark-is-link");
  fs::create_directories(mark_is_link / ".sim");
  // Points at a genuine mark, so a lookup that followed links would accept the folder.
  fs::create_symlink(real / kSysrootMark, mark_is_link / kSysrootMark);
  const fs::path mark_is_folder = mac_.path("/mark-is-folder");
  // Creates the mark's own name as a folder, which passes the lookup and fails the test for a
  // regular file.
  fs::create_directories(mark_is_folder / kSysrootMark);
  const fs::path other_owner = mac_.path("/other-owner");
  TestSysroot::mark(other_owner);
  // Giving a file away normally needs root; the result decides whether the owner case further down
  // runs at all.
  const bool can_chown = ::chown((other_owner / kSysrootMark).c_str(), 65534, 65534) == 0;

  // An empty message means that only the refusal is checked. "/proc/self/root/usr" reaches the
  // host's "/usr" by another name, and "/usr/share/../lib" is reported as "/usr/lib" because the
  // name is normalised before it is opened.
  const struct {
    fs::path root;
    std::string message;
  } refused[] = {
      {"/", "Каталог / принадлежит самой этой машине и не может быть имитацией Mac"},
      {"/usr", "Каталог /usr принадлежит самой этой машине и не может быть имитацией Mac"},
      {"/etc", "Каталог /etc принадлежит самой этой машине и не может быть имитацией Mac"},
      {"/home", "Каталог /home принадлежит самой этой машине и не может быть имитацией Mac"},
      {"/proc/self/root/usr", "Каталог /proc/self/root/usr принадлежит самой этой машине и не может быть имитацией Mac"},
      {"/usr/share/../lib", "Каталог /usr/lib принадлежит самой этой машине и не может быть имитацией Mac"},
      {empty, "Каталог " + empty.string() + " не является имитацией Mac: в нём нет файла .sim/world.json того же "
                                            "владельца, что и сам каталог. Укажите в BRIVEL_SYSROOT имитацию, "
                                            "созданную brivel-sim"},
      {linked, "Путь " + linked.string() + " к имитации Mac — символическая ссылка; укажите в BRIVEL_SYSROOT сам каталог"},
      {mark_is_link, ""},
      {mark_is_folder, ""},
      {mac_.path("/missing"), ""},
  };
  for (const auto& c : refused) {
    point_at(c.root);
    Result<void> checked = check_sysroot();
    ASSERT_FALSE(checked) << c.root;
    if (!c.message.empty()) {
      EXPECT_EQ(checked.error().display(), c.message) << c.root;
    }
    // Nothing beneath it is opened or made, and no program of it is started.
    EXPECT_FALSE(write_file_atomically(system_path("/Library/probe.json"), "x", 0600, false)) << c.root;
    EXPECT_FALSE(create_folders(system_path("/Users/root/Library"), 0755)) << c.root;
    EXPECT_FALSE(open_program("/bin/ps")) << c.root;
    // Looks at the candidate folder directly and not through the mapping, so a stray write would
    // show even if the mapping misled.
    EXPECT_FALSE(fs::exists(c.root / "Library/probe.json")) << c.root;
    EXPECT_FALSE(fs::exists(c.root / "Users/root")) << c.root;
  }
  // Kept out of the table because it holds only if the change of owner succeeded; the folder still
  // belongs to the test's user while its mark does not.
  if (can_chown) {
    point_at(other_owner);
    EXPECT_FALSE(check_sysroot()) << "a mark owned by another user";
  }

  // The same kinds of write now succeed, so the failures in the loop were due to the roots and not
  // to the calls.
  point_at(real);
  ASSERT_TRUE(check_sysroot());
  EXPECT_TRUE(create_folders(system_path("/Users/root/Library"), 0755));
  EXPECT_TRUE(write_file_atomically(system_path("/Users/root/Library/probe.json"), "x", 0600, false));
  EXPECT_TRUE(fs::exists(real / "Users/root/Library/probe.json"));
}

// A Mac made by another user holds programs that user may change; root must not run them.
TEST_F(SystemPathTest, AMacOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the Mac away";
  const fs::path theirs = mac_.path("/theirs");
  TestSysroot::mark(theirs);
  // Folder and mark must change owner together. With the mark left behind, the check for equal
  // owners would refuse first, with a different message.
  for (const fs::path& entry : {theirs, theirs / ".sim", theirs / kSysrootMark}) {
    ASSERT_EQ(::chown(entry.c_str(), 1000, 1000), 0) << entry;
  }
  point_at(theirs);
  Result<void> checked = check_sysroot();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(),
            "Имитация Mac " + theirs.string() + " принадлежит другому пользователю (uid 1000); нужна имитация, "
            "принадлежащая root или пользователю, от имени которого запущена программа");
  EXPECT_FALSE(open_program("/bin/ps"));

  // The same Mac owned by root is accepted.
  for (const fs::path& entry : {theirs, theirs / ".sim", theirs / kSysrootMark}) {
    ASSERT_EQ(::chown(entry.c_str(), 0, 0), 0) << entry;
  }
  // Needed although the name is the same: the earlier refusal is remembered until a reset.
  point_at(theirs);
  EXPECT_TRUE(check_sysroot());
}

}  // namespace
}  // namespace brivel::platform
