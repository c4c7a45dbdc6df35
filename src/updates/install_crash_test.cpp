// An installation killed at each of its file steps (unpack, flush, swap, clean-up): the Mac keeps
// one whole bundle, the old or the new, and after the next start or the next installation nothing
// of the interrupted one is left beside it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "platform/file_steps.h"
#include "sim/demo.h"
#include "sim/fixture.h"
#include "updates/update_test_support.h"
#include "updates/updater.h"

namespace brivel::updates {
namespace {

namespace fs = std::filesystem;

// The path as the Mac sees it, without mac_.root(); the bundle under test lies below that root.
constexpr std::string_view kExecutable = "/Applications/Brivel.app/Contents/MacOS/pathmere";

// Every entry below `root`: its kind, mode and content (a link's target), by relative path.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // Two trees are equal only when names, kinds, modes, contents and link targets all match, so
  // comparing maps compares whole folders. A missing root gives an empty tree.
  std::map<std::string, std::string> tree;
  if (!fs::exists(root)) return tree;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).string();
    // symlink_status looks at the link itself; following it would record the target's kind and
    // hide that a link stands here.
    const fs::file_status status = e.symlink_status();
    const auto mode = static_cast<unsigned>(status.permissions());
    if (fs::is_symlink(status)) {
      tree[name] = "link " + fs::read_symlink(e.path()).string();
    } else if (fs::is_directory(status)) {
      tree[name] = fmt::format("folder {:o}", mode);
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      tree[name] = fmt::format("file {:o} ", mode) + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return tree;
}

// The entries of the bundle "Brivel.app" in a tree of the Applications folder.
std::map<std::string, std::string> bundle_of(const std::map<std::string, std::string>& applications) {
  std::map<std::string, std::string> bundle;
  for (const auto& [name, entry] : applications) {
    // The slash in the prefix keeps out neighbours whose names merely begin alike, such as
    // "Brivel.app.old".
    if (name == "Brivel.app" || name.starts_with("Brivel.app/")) bundle[name] = entry;
  }
  return bundle;
}

// Holds an old bundle's program, a signed archive with a different program and the simulated Mac
// they meet on. The differing program texts are what lets a test tell the old bundle from the new
// one.
class InstallCrashTest : public ::testing::Test {
 protected:
  InstallCrashTest() {
    std::ofstream(dir_.path() / "old-program", std::ios::binary) << "old program";
    archive_ = testing::make_archive(testing::bundle_entries("new program"));
    release_ = Release{"0.2.45", "https://127.0.0.1:9/Brivel.app.tar.gz",
                       signer_.sign(archive_, testing::release_comment("0.2.45"))};
  }

  // Clears the whole Applications folder first, so leftovers of an earlier round cannot count for
  // or against the next one.
  void make_old_bundle() {
    fs::remove_all(applications());
    Result<void> bundle =
        sim::make_app_bundle(mac_.root(), {sim::SysrootFixture::program_file(), dir_.path() / "old-program", std::nullopt});
    ASSERT_TRUE(bundle) << bundle.error().chain();
  }
  fs::path applications() const { return mac_.root() / "Applications"; }

  // Builds a new Updater on every call, so an installation after a crash has only the files on
  // disk to go by, as in a new process. The running version 0.2.44 is below the offered 0.2.45.
  Result<void> install() {
    UpdaterOptions options;
    options.running_version = "0.2.44";
    options.executable_path = []() -> Result<fs::path> { return fs::path(kExecutable); };
    Result<std::unique_ptr<Updater>> updater =
        Updater::build(UpdaterSettings{{"https://127.0.0.1:9/latest.json"}, signer_.pubkey_setting(), true},
                       std::move(options));
    if (!updater) return fail(updater.error());
    return (*updater)->install(release_, archive_);
  }

  testing::TempFolder dir_;
  sim::SysrootFixture mac_;
  testing::TestSigner signer_;
  std::string archive_;
  Release release_;
};

// A first, undisturbed installation counts the file steps and records the finished tree. Then, for
// every step and both ways to recover, a forked child installs over a new old bundle and is killed
// at that step; the parent inspects the folder, recovers and inspects it again. With 12 steps that
// makes 24 rounds.
TEST_F(InstallCrashTest, AKillAtAnyStepLeavesOneWholeBundleAndNothingBesideIt) {
  make_old_bundle();
  const std::map<std::string, std::string> old_tree = tree_of(applications());
  int steps = 0;
  {
    platform::ScopedFileStepObserver counting([&] { ++steps; });
    Result<void> installed = install();
    ASSERT_TRUE(installed) << installed.error().chain();
  }
  const std::map<std::string, std::string> new_tree = tree_of(applications());
  ASSERT_NE(old_tree, new_tree);
  // Keeps the loop below from passing on almost nothing, should the observer stop being told of
  // the steps.
  ASSERT_GE(steps, 10);

  // What follows a crash: the next start sweeps, or an installation runs again before any start.
  const struct { const char* name; std::function<Result<void>()> run; bool installs; } recoveries[] = {
      {"next start", [&] { return sweep_interrupted_installs(kExecutable); }, false},
      {"next installation", [&] { return install(); }, true},
  };
  for (int nth = 1; nth <= steps; ++nth) {
    for (const auto& recovery : recoveries) {
      const std::string where = fmt::format("killed at file step {} of {}, then {}", nth, steps, recovery.name);
      make_old_bundle();
      // The child has its own copy of the fixture in memory but works on the same files, so the
      // parent sees what the kill left on disk.
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int seen = 0;
        platform::ScopedFileStepObserver killing([&] {
          // SIGKILL cannot be caught and runs no destructors, so no clean-up code gets a chance to
          // tidy the half-done installation.
          if (++seen == nth) raise(SIGKILL);
        });
        (void)install();
        // Reached when the child was not killed; the normal exit then fails the signal check in
        // the parent. _exit also skips the fixture's destructors, which would act on files the
        // parent still uses.
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where;

      const std::map<std::string, std::string> after_kill = tree_of(applications());
      // Just the bundle is compared here, as staging folders may still lie beside it right after
      // the kill.
      const bool old_whole = bundle_of(after_kill) == bundle_of(old_tree);
      EXPECT_TRUE(old_whole || bundle_of(after_kill) == bundle_of(new_tree)) << where;

      Result<void> recovered = recovery.run();
      ASSERT_TRUE(recovered) << where << ": " << recovered.error().chain();
      // Now the whole folder is compared, so any leftover fails the test. An installation must end
      // in the new tree, while a sweep must keep whichever bundle the kill left: the old one if it
      // was still whole, otherwise the new one.
      EXPECT_EQ(tree_of(applications()), recovery.installs || !old_whole ? new_tree : old_tree) << where;
    }
  }
}

// Only our own leftovers go: a temporary-looking name that holds anything else, a file, a link or
// another name stays.
TEST_F(InstallCrashTest, TheSweepRemovesOnlyStagingLeftovers) {
  make_old_bundle();
  const fs::path apps = applications();
  // AAAAAA holds nothing but a bundle folder and BBBBBB is empty, so both must go. CCCCCC also has
  // a bundle folder, but the note beside it must save it.
  fs::create_directories(apps / ".tmpAAAAAA/bundle/Contents");
  fs::create_directories(apps / ".tmpBBBBBB");
  fs::create_directories(apps / ".tmpCCCCCC/bundle");
  std::ofstream(apps / ".tmpCCCCCC/notes.txt") << "someone else's";
  std::ofstream(apps / ".tmpDDDDDD") << "a file";
  // The link points at a folder that is swept, yet the link must stay, now leading nowhere.
  fs::create_directory_symlink(apps / ".tmpAAAAAA", apps / ".tmpEEEEEE");
  // Seven characters follow ".tmp" here instead of six, so this name does not fit the pattern.
  fs::create_directories(apps / ".tmpFFFFFFF/bundle");
  fs::create_directories(apps / "Other.app");
  ASSERT_TRUE(sweep_interrupted_installs(kExecutable));
  std::vector<std::string> left;
  for (const fs::directory_entry& e : fs::directory_iterator(apps)) left.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tmpCCCCCC", ".tmpDDDDDD", ".tmpEEEEEE", ".tmpFFFFFFF", "Brivel.app",
                                            "Other.app"}));
  // Outside a bundle nothing is looked at.
  EXPECT_TRUE(sweep_interrupted_installs("/Users/anna/build/brivel"));
}

}  // namespace
}  // namespace brivel::updates
