// The whole update on the demo Mac, in a network of its own: the application started from its
// bundle checks the address compiled into it (the debug preset's loopback address), downloads a
// release signed with the configure-time key, installs it when idle and restarts into it. Afterwards
// the old process is gone and exactly one new one, running the installed file, holds "app.lock".
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "platform/test_sysroot.h"
#include "profiles/profile_store.h"
#include "sim/demo.h"
#include "sim/fixture.h"
#include "sim/test_run.h"
#include "tests/e2e/e2e_support.h"
#include "updates/manifest.h"
#include "updates/minisign.h"
#include "updates/update_test_support.h"

namespace brivel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updates::testing::ArchiveEntry;
using updates::testing::Reply;

// The path as the demo Mac sees it. It is absolute, so it has to lose its root before it is joined
// to the demo folder.
constexpr std::string_view kProgram = "/Applications/Brivel.app/Contents/MacOS/pathmere";

using e2e::eventually;
using e2e::read_text;

// The processes whose executable is `file` (compared by identity).
std::vector<pid_t> processes_running(const fs::path& file) {
  // Device and inode identify the file, whatever path a process was started by. Once an update has
  // put a new file at this path, a process still running the old one no longer matches.
  struct stat wanted {};
  if (::stat(file.c_str(), &wanted) != 0) return {};
  std::vector<pid_t> found;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process folders in /proc are named by number alone: "4711" is kept, while "self" and
    // "meminfo" are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat running {};
    // stat follows the exe link to the program file. It fails for a process that has ended since
    // the listing or has no executable, and such entries are skipped.
    if (::stat((entry.path() / "exe").c_str(), &running) != 0) continue;
    if (running.st_dev == wanted.st_dev && running.st_ino == wanted.st_ino) found.push_back(std::stoi(name));
  }
  return found;
}

// Probes by trying to take the lock without waiting. The fresh open has its own lock state, so the
// attempt fails while another process holds the lock; if it succeeds, closing the descriptor gives
// the lock up again. A lock file that does not exist yet counts as not held.
bool lock_is_held(const fs::path& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// The order matters: the release must be signed and served, and the old file's identity noted,
// before the program starts. After that each stage is polled with its own time limit, and a failed
// wait prints what the program has logged.
TEST(UpdateRestart, TheApplicationInstallsAReleaseAndRestartsIntoIt) {
#ifndef BRIVEL_UPDATE_TEST_KEY_DIR
  GTEST_SKIP() << "the build embeds the release key: no test release can be signed";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "a private network needs root";
  // The address is fixed when the program is built, so the test can only serve it if host and port
  // match the server opened below on 15456.
  if (!std::string_view(BRIVEL_UPDATE_MANIFEST_URL).starts_with("https://127.0.0.1:15456/")) {
    GTEST_SKIP() << "the build's manifest address is not the loopback one this test serves";
  }
  // Comes before the server is opened and the program started, so that both live in the same
  // private network and reach each other over its loopback.
  ASSERT_TRUE(updates::testing::enter_private_network());
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

  updates::testing::TempFolder dir;
  sim::SysrootFixture mac;
  Result<std::string> made = sim::make_demo_mac(
      mac.root(), sim::DemoPrograms{.sim = sim::SysrootFixture::program_file(), .app = {}, .engine = {}});
  ASSERT_TRUE(made) << made.error().chain();
  // relative_path drops the leading slash. Joining the absolute path as it stands would discard
  // mac.root() and point at the real /Applications.
  const fs::path installed = mac.root() / fs::path(kProgram).relative_path();
  platform::place_build_program(BRIVEL_EXECUTABLE, installed);
  Result<fs::path> data = profiles::user_data_dir();
  ASSERT_TRUE(data) << data.error().chain();
  // The application's data folder; its "app.lock" is probed after the restart.
  fs::create_directories(*data);
  // The HTTPS server below presents a certificate from this set, so the set's CA goes into the
  // demo Mac's certificate file before the program makes its first request.
  const updates::testing::TestPki pki = updates::testing::make_test_pki(dir.path(), "Brivel Restart Test CA");
  fs::create_directories(mac.root() / "etc/ssl");
  std::ofstream(mac.root() / "etc/ssl/cert.pem", std::ios::binary) << pki.ca_pem;

  // The release: this build's program and modules in a bundle, signed by the minisign program.
  std::vector<ArchiveEntry> entries = {
      {"Brivel.app/", ArchiveEntry::Kind::Folder, "", 0755},
      {"Brivel.app/Contents/", ArchiveEntry::Kind::Folder, "", 0755},
      {"Brivel.app/Contents/Info.plist", ArchiveEntry::Kind::File, read_text(installed.parent_path().parent_path() / "Info.plist"), 0644},
      {"Brivel.app/Contents/MacOS/", ArchiveEntry::Kind::Folder, "", 0755},
      {"Brivel.app/Contents/MacOS/pathmere", ArchiveEntry::Kind::File, read_text(BRIVEL_EXECUTABLE), 0755}};
  // The modules lie beside the built program. Both the prefix and the ending must match, so the
  // program itself and other libraries in that folder stay out of the archive.
  for (const fs::directory_entry& e : fs::directory_iterator(fs::path(BRIVEL_EXECUTABLE).parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("brivel-") && name.ends_with(".so")) {
      entries.push_back({"Brivel.app/Contents/MacOS/" + name, ArchiveEntry::Kind::File, read_text(e.path()), 0755});
    }
  }
  const fs::path archive = dir.path() / "Brivel.app.tar.gz";
  std::ofstream(archive, std::ios::binary) << updates::testing::make_archive(entries);
  entries.clear();
  // The signature goes to its own file, and the trusted comment names the version 0.2.45. Every
  // path is quoted because the line passes through a shell, and error output is merged in so that
  // the assertion below can show it.
  const updates::testing::ShellRun signed_release = updates::testing::run_shell(fmt::format(
      "minisign -S -s {} -m {} -t {} -x {} 2>&1", updates::testing::shell_quote(BRIVEL_UPDATE_TEST_KEY_DIR "/key.sec"),
      updates::testing::shell_quote(archive.string()),
      updates::testing::shell_quote(updates::testing::release_comment("0.2.45")),
      updates::testing::shell_quote((dir.path() / "release.minisig").string())));
  ASSERT_EQ(signed_release.status, 0) << signed_release.output;

  updates::testing::LoopbackHttpsServer server(pki.server_certificate, pki.server_key, 15456);
  server.reply("/Brivel.app.tar.gz", {200, read_text(archive), Reply::Mode::Whole, ""});
  // Doubled braces are literal braces to fmt. The signature file has several lines, so it is put
  // in as base64 to fit in one JSON string. Only the version differs between the two manifests
  // served.
  const auto manifest = [&](std::string_view version) {
    return Reply{200,
                 fmt::format(R"({{"version":"{}","notes":"","pub_date":"2026-12-01T00:00:00Z",)"
                             R"("platforms":{{"{}":{{"signature":"{}","url":"{}"}}}}}})",
                             version, updates::platform_target(),
                             updates::encode_base64(read_text(dir.path() / "release.minisig")),
                             server.url("/Brivel.app.tar.gz")),
                 Reply::Mode::Whole, ""};
  };
  // 0.2.45 is newer than the 0.2.44 this build reports, which makes it an update. The archive
  // holds this same build, so the installed program will still report 0.2.44; a manifest that went
  // on naming 0.2.45 would offer the release again after the restart.
  server.reply("/latest.json", manifest("0.2.45"));

  // Taken before the start, for the comparison of inodes after the update.
  struct stat old_file {};
  ASSERT_EQ(::stat(installed.c_str(), &old_file), 0);
  // mkostemp fills in the X letters. The name is removed right away; the open descriptor keeps the
  // file alive, and nothing is left in /tmp however the test ends.
  char log_name[] = "/tmp/brivel-update-restart-XXXXXX";
  const int log = ::mkostemp(log_name, O_CLOEXEC);
  ASSERT_GE(log, 0);
  ::unlink(log_name);
  // Reads up to the first 16384 bytes. pread leaves the descriptor's offset alone, so a writer
  // sharing it is not disturbed, and a failed read (-1) is raised to 0 and gives empty text.
  const auto said = [log] {
    std::string text(16384, '\0');
    text.resize(static_cast<std::size_t>(std::max<ssize_t>(::pread(log, text.data(), text.size(), 0), 0)));
    return text;
  };
  Result<int> first = control::start_program(kProgram, {}, log);
  ASSERT_TRUE(first) << first.error().chain();

  // Once the release is downloaded the manifest names it as current, so the restarted program finds
  // itself up to date.
  EXPECT_TRUE(eventually([&] { return server.requests("/Brivel.app.tar.gz") >= 1; }, 300s)) << said();
  server.reply("/latest.json", manifest("0.2.44"));

  // -1 does not decode as a normal exit, so if the wait below runs out the status check fails as
  // well.
  int status = -1;
  // WNOHANG returns 0 while the process is still running, so the poll goes on until the old
  // process is reaped and its status filled in.
  EXPECT_TRUE(eventually([&] { return ::waitpid(*first, &status, WNOHANG) == *first; }, 300s)) << said();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << said();

  struct stat new_file {};
  ASSERT_EQ(::stat(installed.c_str(), &new_file), 0);
  // Rewriting the file in place would have kept its inode.
  EXPECT_NE(new_file.st_ino, old_file.st_ino);  // the installed file is the release's
  const fs::path lock = *data / "app.lock";
  // Kept outside the lambda so that the failure message can print the last count.
  std::vector<pid_t> running;
  EXPECT_TRUE(eventually(
      [&] {
        // Both conditions are tested in the same round: one process alone may not have taken the
        // lock yet.
        running = processes_running(installed);
        return running.size() == 1 && lock_is_held(lock);
      },
      120s))
      << running.size() << " running\n" << said();
  // The old program needed one fetch to learn of the archive, so the check made after the restart
  // brings the count to at least two.
  EXPECT_TRUE(eventually([&] { return server.requests("/latest.json") >= 2; }, 120s)) << said();
  // Runs the installed file once more, only to print its version. The count after it shows that
  // this run has ended and the restarted application is still there.
  EXPECT_EQ(sim::run(kProgram, {"--version"}), (sim::Ran{0, "Brivel v0.2.44\n", ""}));
  EXPECT_EQ(processes_running(installed).size(), 1u);

  // The restarted program is not a child this test started, so its end is watched through /proc
  // instead of waitpid. Whatever survives SIGTERM for 30 seconds is killed, before the demo Mac is
  // stopped.
  for (pid_t pid : processes_running(installed)) ::kill(pid, SIGTERM);
  if (!eventually([&] { return processes_running(installed).empty(); }, 30s)) {
    for (pid_t pid : processes_running(installed)) ::kill(pid, SIGKILL);
  }
  ::close(log);
  sim::stop_demo(mac.root(), sim::SysrootFixture::program_file());
#endif
}

}  // namespace
}  // namespace brivel::app
