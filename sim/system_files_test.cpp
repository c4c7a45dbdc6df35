// The Mac's /etc inside the sysroot and the diff3 stand-in, through real processes.
#include "sim/system_files.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "platform/system_path.h"
#include "sim/fixture.h"

namespace brivel::sim {
namespace {

using namespace std::chrono_literals;

// The temporary stream is destroyed at the end of the statement, so the text is written and the
// file closed before the next step reads it. An existing file is replaced.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class SystemFilesTest : public ::testing::Test {
 protected:
  // The three texts build on each other: applied is original plus the vpn.corp.test line, and
  // current is applied plus a mine.test line at the top. Undoing the first change must therefore
  // leave mine.test and localhost.
  void SetUp() override {
    folder_ = mac_.root() / "Users/user/Library/Brivel";
    std::filesystem::create_directories(folder_);
    write_text(folder_ / "hosts.original", "127.0.0.1\tlocalhost\n");
    write_text(folder_ / "hosts.applied", "127.0.0.1\tlocalhost\n10.2.2.2\tvpn.corp.test\n");
    write_text(folder_ / "hosts.current", "10.0.0.9\tmine.test\n127.0.0.1\tlocalhost\n10.2.2.2\tvpn.corp.test\n");
  }
  Result<control::ToolOutput> diff3(const std::vector<std::string>& files) {
    std::vector<std::string> args{"-m"};
    args.insert(args.end(), files.begin(), files.end());
    return control::run_tool("/usr/bin/diff3", args, 10s);
  }
  std::string mac_path(std::string_view name) { return "/Users/user/Library/Brivel/" + std::string(name); }
  SysrootFixture mac_;
  std::filesystem::path folder_;
};

TEST_F(SystemFilesTest, EtcHostsIsTheMacsOwnInsideTheSysroot) {
  const std::filesystem::path hosts = platform::system_path("/etc/hosts");
  EXPECT_EQ(hosts, mac_.root() / "etc/hosts");
  struct stat info {};
  // lstat does not follow links, so a link in place of the file or of the folder would fail the
  // type checks.
  ASSERT_EQ(::lstat(hosts.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  ASSERT_EQ(::lstat((mac_.root() / "etc").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  std::ifstream file(hosts);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), kMacHosts);

  // Installing again keeps what the product wrote; an etc that is a link is refused.
  write_text(hosts, "changed\n");
  ASSERT_TRUE(install_system_files(mac_.root()));
  std::ifstream again(hosts);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "changed\n");
  // A second root whose etc is a link: mkdir finds the name taken, and opening it without
  // following links then fails.
  const std::filesystem::path other = mac_.root() / "other";
  std::filesystem::create_directories(other);
  std::filesystem::create_symlink("/etc", other / "etc");
  EXPECT_FALSE(install_system_files(other));
}

TEST_F(SystemFilesTest, Diff3MergesFilesOfTheSysroot) {
  // The product's merge: the change from the applied to the original text, taken out of the current one.
  for (const std::vector<std::string>& files :
       {std::vector<std::string>{mac_path("hosts.current"), mac_path("hosts.applied"), mac_path("hosts.original")},
        std::vector<std::string>{(folder_ / "hosts.current").string(), (folder_ / "hosts.applied").string(),
                                 (folder_ / "hosts.original").string()}}) {
    Result<control::ToolOutput> merged = diff3(files);
    ASSERT_TRUE(merged) << merged.error().chain();
    EXPECT_EQ(WEXITSTATUS(merged->status), 0) << merged->err;
    EXPECT_EQ(merged->out, "10.0.0.9\tmine.test\n127.0.0.1\tlocalhost\n");
  }
  // A conflict: diff3's exit status 1, markers labelled with the paths given.
  write_text(folder_ / "hosts.current", "127.0.0.1\tlocalhost\n10.3.3.3\tvpn.corp.test\n");
  Result<control::ToolOutput> conflict =
      diff3({mac_path("hosts.current"), mac_path("hosts.applied"), mac_path("hosts.original")});
  ASSERT_TRUE(conflict);
  EXPECT_EQ(WEXITSTATUS(conflict->status), 1);
  EXPECT_NE(conflict->out.find("<<<<<<< " + mac_path("hosts.current") + "\n"), std::string::npos) << conflict->out;
}

TEST_F(SystemFilesTest, Diff3NeverReadsAHostFile) {
  std::filesystem::create_symlink("/etc/passwd", folder_ / "absolute-link");
  // The folder lies four levels below the sysroot, so eight steps up climb beyond it.
  std::filesystem::create_symlink("../../../../../../../../etc/passwd", folder_ / "relative-link");
  ::mkfifo((folder_ / "fifo").c_str(), 0600);
  const std::string current = mac_path("hosts.current");
  const std::string applied = mac_path("hosts.applied");
  // An empty err means that the text is not compared; those cases check only the exit status and
  // that no content comes out.
  const struct {
    std::string file;
    std::string err;
  } cases[] = {
      {"/Users/user/../../../etc/passwd", "diff3: /Users/user/../../../etc/passwd: the path leaves the simulated Mac\n"},
      {mac_path("absolute-link"), ""},  // resolves to the sysroot's own /etc/passwd, which is missing
      {mac_path("relative-link"), ""},
      {mac_path("fifo"), "diff3: " + mac_path("fifo") + ": not a regular file\n"},
      {"/etc", "diff3: /etc: not a regular file\n"},
      {"hosts.current", "diff3: hosts.current: only absolute paths are simulated\n"},
  };
  for (const auto& c : cases) {
    // The odd file comes last, after two that open normally, so this also shows that one bad
    // argument stops the whole merge before any output.
    Result<control::ToolOutput> ran = diff3({current, applied, c.file});
    ASSERT_TRUE(ran) << c.file;
    EXPECT_EQ(WEXITSTATUS(ran->status), 2) << c.file;
    EXPECT_EQ(ran->out, "") << c.file;
    if (!c.err.empty()) {
      EXPECT_EQ(ran->err, c.err) << c.file;
    }
    // A passwd file normally has a line starting with "root:", so finding it here would mean that
    // the host's file had been read.
    EXPECT_EQ(ran->err.find("root:"), std::string::npos);
  }
  // The number of arguments is right, so it is the -e in place of -m that brings the usage error.
  Result<control::ToolOutput> usage = control::run_tool("/usr/bin/diff3", {"-e", current, applied, applied}, 10s);
  ASSERT_TRUE(usage);
  EXPECT_EQ(WEXITSTATUS(usage->status), 64);
}

}  // namespace
}  // namespace brivel::sim
