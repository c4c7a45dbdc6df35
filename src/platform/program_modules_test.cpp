#include "platform/program_modules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_facts.h"
#include "platform/system_path.h"
#include "platform/test_sysroot.h"

namespace brivel::platform {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Modules are looked for beside the running executable: this test's own folder. Every file it
// plants there has its own name and is removed at the end.
class ProgramModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<fs::path> self = executable_path();
    ASSERT_TRUE(self) << self.error().chain();
    folder_ = self->parent_path();
  }
  void TearDown() override {
    for (const fs::path& path : planted_) fs::remove_all(path);
  }
  fs::path plant(const std::string& name) {
    planted_.push_back(folder_ / name);
    fs::remove(folder_ / name);
    return folder_ / name;
  }
  fs::path plant_copy_of_a_module(const std::string& name, fs::perms perms, const fs::path& from = BRIVEL_TEST_MODULE) {
    const fs::path path = plant(name);
    fs::copy_file(from, path);
    fs::permissions(path, perms);
    return path;
  }
  // A copy of one of the two probe modules ("a" or "b") under a name of this test's own, so each
  // test loads it afresh.
  void plant_probe(const std::string& name, const std::string& probe) {
    plant_copy_of_a_module(name, fs::perms(0755), folder_ / ("brivel-probe-" + probe + ".so"));
  }
  // Calls a probe's entry, which writes its letter at `mac_path` through the module's own files.
  static Result<void> run_probe(const std::string& name, const char* entry, const char* mac_path) {
    using Probe = void (*)(const char*, Result<void>*);
    Result<void*> found = program_module_symbol(name, entry);
    if (!found) return fail(found.error());
    Result<void> written;
    reinterpret_cast<Probe>(*found)(mac_path, &written);
    return written;
  }
  static std::string refusal(const std::string& name, const char* symbol = "brivel_make_gtk_windows") {
    Result<void*> found = program_module_symbol(name, symbol);
    EXPECT_FALSE(found) << name;
    return found ? "" : found.error().chain();
  }

  TestSysroot mac_;
  fs::path folder_;
  std::vector<fs::path> planted_;
};

// Each module's descriptor stays open: the loader knows modules by their "/proc/self/fd/N" name, and
// a second module on the first one's number would be handed the first.
TEST_F(ProgramModulesTest, TwoModulesInARowEachGiveTheirOwnEntry) {
  plant_probe("brivel-test-first.so", "a");
  plant_probe("brivel-test-second.so", "b");
  const Result<void> first = run_probe("brivel-test-first.so", "probe_a", "/first.txt");
  ASSERT_TRUE(first) << first.error().chain();
  const Result<void> second = run_probe("brivel-test-second.so", "probe_b", "/second.txt");
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(read_text(mac_.path("/first.txt")), "a");
  EXPECT_EQ(read_text(mac_.path("/second.txt")), "b");
}

// The module works only through the root this process checked: neither the environment nor a folder
// renamed in at the root's name after the check leads it to another Mac.
TEST_F(ProgramModulesTest, AModuleReachesOnlyTheRootTheProgramChecked) {
  ASSERT_TRUE(check_sysroot());
  const fs::path moved = mac_.root().string() + "-moved";
  const fs::path named_by_environment = mac_.root().string() + "-other";
  planted_.push_back(moved);
  planted_.push_back(named_by_environment);
  fs::rename(mac_.root(), moved);
  TestSysroot::mark(mac_.root());
  TestSysroot::mark(named_by_environment);
  setenv("BRIVEL_SYSROOT", named_by_environment.c_str(), 1);

  plant_probe("brivel-test-after-swap.so", "a");
  const Result<void> written = run_probe("brivel-test-after-swap.so", "probe_a", "/probe.txt");
  ASSERT_TRUE(written) << written.error().chain();
  EXPECT_EQ(read_text(moved / "probe.txt"), "a");
  EXPECT_FALSE(fs::exists(mac_.root() / "probe.txt"));
  EXPECT_FALSE(fs::exists(named_by_environment / "probe.txt"));
}

TEST_F(ProgramModulesTest, AModuleOfTheOwnerLoadsAndGivesItsEntry) {
  plant_copy_of_a_module("brivel-test-good.so", fs::perms(0755));
  Result<void*> entry = program_module_symbol("brivel-test-good.so", "brivel_make_gtk_windows");
  ASSERT_TRUE(entry) << entry.error().chain();
  EXPECT_NE(*entry, nullptr);
  // Loaded once: the second look finds the same entry, and what the module keeps to itself stays hidden.
  EXPECT_EQ(*program_module_symbol("brivel-test-good.so", "brivel_make_gtk_windows"), *entry);
  EXPECT_NE(refusal("brivel-test-good.so", "_ZN6brivel7desktop16make_gtk_windowsENS0_10WindowHostE").find("нет входа"),
            std::string::npos);
}

TEST_F(ProgramModulesTest, WhatIsNotTheOwnersOwnRegularModuleIsRefused) {
  const fs::path good = plant_copy_of_a_module("brivel-test-target.so", fs::perms(0755));
  fs::create_symlink(good, plant("brivel-test-link.so"));
  ASSERT_EQ(mkfifo(plant("brivel-test-fifo.so").c_str(), 0644), 0);
  plant_copy_of_a_module("brivel-test-group-writable.so", fs::perms(0775));
  plant_copy_of_a_module("brivel-test-world-writable.so", fs::perms(0757));
  std::ofstream(plant("brivel-test-garbage.so")) << "not a shared object\n";
  plant_copy_of_a_module("brivel-test-no-root-entry.so", fs::perms(0755), "/usr/lib/x86_64-linux-gnu/libz.so.1");
  fs::create_directory(plant("brivel-test-folder.so"));

  struct Case {
    std::string name;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"brivel-test-missing.so", "No such file or directory"},
      {"brivel-test-link.so", "Too many levels of symbolic links"},
      {"brivel-test-fifo.so", "не обычный файл"},  // and no wait for a writer
      {"brivel-test-folder.so", "не обычный файл"},
      {"brivel-test-group-writable.so", "может изменить другой пользователь"},
      {"brivel-test-world-writable.so", "может изменить другой пользователь"},
      {"brivel-test-garbage.so", "не загружен"},
      {"brivel-test-no-root-entry.so", "нет входа brivel_module_receive_root"},
      {"../brivel-test-good.so", "Имя модуля должно быть именем файла"},
      {"sub/brivel-test-good.so", "Имя модуля должно быть именем файла"},
      {"", "Имя модуля должно быть именем файла"},
  };
  for (const Case& c : cases) {
    const std::string said = refusal(c.name);
    EXPECT_NE(said.find("Не удалось загрузить часть программы"), std::string::npos) << c.name << ": " << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ": " << said;
  }
}

TEST_F(ProgramModulesTest, AModuleOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  const fs::path path = plant_copy_of_a_module("brivel-test-other-owner.so", fs::perms(0755));
  ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
  EXPECT_NE(refusal("brivel-test-other-owner.so").find("может изменить другой пользователь"), std::string::npos);
}

}  // namespace
}  // namespace brivel::platform
