/*
 * Drives the whitelist code with a fake tool runner and a simulated Mac's folders. Replies queued
 * for the display command stand for the firewall's state over time, and the recorded calls show
 * which changes were asked for. Tests that need find_drweb_ctl to accept a tool are skipped
 * without root, because the file must belong to root.
 */
#include "domain_routing/compatibility/drweb_exception.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "control/fake_tool_runner.h"
#include "domain_routing/routing_folder.h"
#include "platform/test_sysroot.h"
#include "platform/tools.h"

namespace brivel::domain_routing::compatibility {
namespace {

using control::FakeToolRunner;

// Spelled out rather than taken from drweb_exception_value(), so that a change in the folder or
// the format makes the tests fail.
constexpr std::string_view kValue = R"({"/Library/Application Support/Brivel Routing/sing-box", *, *})";
const std::vector<std::string> kShow{"cfshow", "MacFirewall.Whitelist"};

// Puts a foreign entry on the first line, so the wanted one is found only if the search goes on
// past it.
std::string shown(std::string_view rest) {
  return "MacFirewall.Whitelist = {\"/Applications/Other.app\", *, *}\n" + std::string("MacFirewall.Whitelist = ") +
         std::string(rest) + "\n";
}
const std::string kWithout = "MacFirewall.Whitelist = {\"/Applications/Other.app\", *, *}\n";
const std::string kWith = shown(kValue);

class DrwebTest : public ::testing::Test {
 protected:
  // Creates the folder that holds the marker and the one for the tool, but no tool: a test that
  // wants one calls install_tool.
  void SetUp() override {
    std::filesystem::create_directories(sysroot_.path(kRoutingFolder));
    std::filesystem::create_directories(sysroot_.path("/usr/local/bin"));
  }
  // The control tool as a real file with this mode (owned by the test's user, root in CI).
  std::string install_tool(mode_t mode, std::string_view at = tools::kDrwebCtl) {
    const std::filesystem::path file = sysroot_.path(at);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n";
    ::chmod(file.c_str(), mode);
    // Returns the path as seen inside the simulated Mac, not the real one under the sysroot, since
    // the replies are registered under the name the code runs.
    return std::string(at);
  }
  // Queues one display output per call, in the order the code will read them.
  void show(const std::string& tool, std::vector<std::string> outputs) {
    for (std::string& out : outputs) tools_.reply(tool, kShow, FakeToolRunner::exited(0, std::move(out)));
  }
  // The flags of the cfset calls so far, in order. It also checks the value each of them passed,
  // so tests can compare flags alone.
  std::vector<std::string> changes() const {
    std::vector<std::string> flags;
    for (const auto& call : tools_.calls()) {
      if (call.args.at(0) == "cfset") {
        EXPECT_EQ(call.args.at(2), kValue);
        flags.push_back(call.args.at(3));
      }
    }
    return flags;
  }
  std::filesystem::path marker() const { return routing_file_on_disk(kDrwebMarkerFile); }

  // installed_ refers to tools_, so it is declared after it and destroyed before it.
  platform::TestSysroot sysroot_;
  FakeToolRunner tools_;
  control::ScopedToolRunner installed_{tools_};
};

// The path takes 52 bytes, the brace and quote before it 2, and the closing quote with the two
// stars, separators and brace 8.
TEST(DrwebExceptionValue, IsSixtyTwoBytes) {
  EXPECT_EQ(drweb_exception_value(), kValue);
  EXPECT_EQ(drweb_exception_value().size(), 62u);
}

// White space after the value is trimmed, a carriage return included, but extra spaces inside the
// braces or before the equals sign make it a different line.
TEST(DrwebExceptionPresent, ReadsOnlyTheExactLine) {
  const struct {
    std::string output;
    bool present;
  } cases[] = {{kWith, true},
               {shown(std::string(kValue) + "  \r"), true},
               {shown(std::string(kValue) + "\t"), true},
               {shown(R"({ "/Library/Application Support/Brivel Routing/sing-box", *, * })"), false},
               {"MacFirewall.Whitelist  = " + std::string(kValue) + "\n", false},
               {kWithout, false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(drweb_exception_present(c.output), c.present) << c.output;
}

// Needs no root, as there is no tool file to own. The true marker is deleted although nothing
// could be erased.
TEST_F(DrwebTest, NoToolMeansNothingToDoButAMarkerStillGoes) {
  EXPECT_TRUE(add_drweb_exception());
  EXPECT_FALSE(std::filesystem::exists(marker()));
  std::ofstream(marker()) << "true\n";
  EXPECT_TRUE(remove_drweb_exception());
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_TRUE(tools_.calls().empty());
}

// Goes through the conditions one at a time, starting from a good tool behind a link and then
// spoiling its mode, owner and file type in turn.
TEST_F(DrwebTest, AcceptsOnlyASafeTool) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the tool as root";
  const std::string real = install_tool(0755, "/Library/Application Support/DrWeb/drweb-ctl");
  std::filesystem::create_symlink("/Library/Application Support/DrWeb/drweb-ctl", sysroot_.path(tools::kDrwebCtl));
  Result<std::optional<std::filesystem::path>> found = find_drweb_ctl();
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(*found, std::optional<std::filesystem::path>(real));  // the link resolved inside the Mac

  const std::filesystem::path file = sysroot_.path(real);
  // The first mode adds the group write bit, the second that of others.
  for (mode_t unsafe : {mode_t{0775}, mode_t{0757}}) {
    ::chmod(file.c_str(), unsafe);
    Result<std::optional<std::filesystem::path>> refused = find_drweb_ctl();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "Небезопасные права утилиты Dr.Web; настройте исключение для обработчика вручную");
  }
  ::chmod(file.c_str(), 0755);
  // The mode is back to 0755, so the owner alone causes the refusal.
  ASSERT_EQ(::chown(file.c_str(), 501, 0), 0);
  EXPECT_FALSE(find_drweb_ctl());
  EXPECT_FALSE(add_drweb_exception());

  // Neither a folder nor a pipe is a tool.
  std::filesystem::remove(file);
  // Created by root, so the file type is what should be refused here, as with the pipe below.
  std::filesystem::create_directory(file);
  EXPECT_FALSE(find_drweb_ctl());
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0755), 0);
  EXPECT_FALSE(find_drweb_ctl());
  EXPECT_TRUE(tools_.calls().empty());  // an unsafe tool is never run
}

// Climbing with ".." stops at the simulated root, and an absolute target starts from it. The empty
// /dev folder made below has no "zero" in it, so that link leads to nothing, although the real
// machine has such a device.
TEST_F(DrwebTest, ALinkCannotLeadOutOfTheMac) {
  std::filesystem::create_symlink("../../../../../../../../bin/sh", sysroot_.path(tools::kDrwebCtl));
  Result<std::optional<std::filesystem::path>> found = find_drweb_ctl();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::nullopt);  // "/bin/sh" of the simulated Mac does not exist
  std::filesystem::remove(sysroot_.path(tools::kDrwebCtl));
  std::filesystem::create_directories(sysroot_.path("/dev"));
  std::filesystem::create_symlink("/dev/zero", sysroot_.path(tools::kDrwebCtl));
  EXPECT_EQ(*find_drweb_ctl(), std::nullopt);
}

// Any failure to read the tool's facts means Dr.Web is not installed: a looping link is no reason
// to fail every pass.
TEST_F(DrwebTest, AToolWhoseFactsCannotBeReadIsNotInstalled) {
  // The target is relative and bears the link's own name, so it points back to itself.
  std::filesystem::create_symlink("drweb-ctl", sysroot_.path(tools::kDrwebCtl));
  Result<std::optional<std::filesystem::path>> looping = find_drweb_ctl();
  ASSERT_TRUE(looping) << looping.error().chain();
  EXPECT_EQ(*looping, std::nullopt);
  EXPECT_TRUE(add_drweb_exception());
  EXPECT_TRUE(tools_.calls().empty());
}

TEST_F(DrwebTest, AddsMarksConfirmsAndRemovesItsOwnException) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the tool as root";
  const std::string tool = install_tool(0755);
  // The first output answers the check before the add; the other three answer the wait, with a
  // sleep after each of the two that lack the entry.
  show(tool, {kWithout, kWithout, kWithout, kWith});  // confirmed on the third display after the add
  tools_.reply(tool, {"cfset", "MacFirewall.Whitelist", std::string(kValue), "--Add"}, FakeToolRunner::exited(0));
  const auto start = std::chrono::steady_clock::now();
  Result<void> added = add_drweb_exception();
  ASSERT_TRUE(added) << added.error().chain();
  // Two sleeps of 200 ms lie between the three looks of the wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(changes(), std::vector<std::string>{"--Add"});
  std::ifstream in(marker());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "true\n");
  struct stat info {};
  ASSERT_EQ(::stat(marker().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The first output shows that there is something to erase, the second is a look too early, and
  // the third confirms the removal.
  show(tool, {kWith, kWith, kWithout});
  tools_.reply(tool, {"cfset", "MacFirewall.Whitelist", std::string(kValue), "--Erase"}, FakeToolRunner::exited(0));
  Result<void> removed = remove_drweb_exception();
  ASSERT_TRUE(removed) << removed.error().chain();
  EXPECT_EQ(changes(), (std::vector<std::string>{"--Add", "--Erase"}));
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

// The entry is already there, so adding writes no marker, and without a marker removal returns
// before it looks for the tool.
TEST_F(DrwebTest, LeavesAnExceptionItDidNotMake) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the tool as root";
  const std::string tool = install_tool(0755);
  show(tool, {kWith});
  ASSERT_TRUE(add_drweb_exception());
  EXPECT_FALSE(std::filesystem::exists(marker()));
  ASSERT_TRUE(remove_drweb_exception());
  EXPECT_TRUE(changes().empty());

  std::ofstream(marker()) << "false\n";  // a marker saying false: deleted, no tool run
  // Counted beforehand because the add above has already run the display once.
  const std::size_t runs = tools_.calls().size();
  ASSERT_TRUE(remove_drweb_exception());
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_EQ(tools_.calls().size(), runs);
}

TEST_F(DrwebTest, FailuresKeepTheMarker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the tool as root";
  const std::string tool = install_tool(0755);
  // This one output answers the look before the add and the ones during the wait, so the test
  // lasts the full four seconds of kDrwebConfirmWait.
  show(tool, {kWithout});  // the change never shows
  tools_.reply(tool, {"cfset", "MacFirewall.Whitelist", std::string(kValue), "--Add"}, FakeToolRunner::exited(0));
  Result<void> added = add_drweb_exception();
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().chain(), "Dr.Web не подтвердил изменение исключения; журнал сохранён");
  EXPECT_TRUE(std::filesystem::exists(marker()));

  // A number, a cut-off word and an empty file: none reads as a boolean, so removal fails instead
  // of guessing whose entry it is.
  for (std::string_view broken : {"1\n", "tru", ""}) {
    std::ofstream(marker()) << broken;
    Result<void> removed = remove_drweb_exception();
    ASSERT_FALSE(removed) << broken;
    EXPECT_TRUE(std::filesystem::exists(marker())) << broken;
  }
  std::filesystem::remove(marker());
  // Opening a pipe that has no writer for plain reading would hang, so finishing at all is part of
  // the check.
  ASSERT_EQ(::mkfifo(marker().c_str(), 0600), 0);  // refused without blocking on it
  Result<void> fifo = remove_drweb_exception();
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().chain().find("Ожидался обычный файл"), std::string::npos) << fifo.error().chain();
  EXPECT_TRUE(std::filesystem::exists(marker()));
}

}  // namespace
}  // namespace brivel::domain_routing::compatibility
