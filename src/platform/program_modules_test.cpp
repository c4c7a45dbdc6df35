#include "platform/program_modules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_facts.h"

namespace brivel::platform {
namespace {

namespace fs = std::filesystem;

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
    for (const fs::path& path : planted_) fs::remove(path);
  }
  fs::path plant(const std::string& name) {
    planted_.push_back(folder_ / name);
    fs::remove(folder_ / name);
    return folder_ / name;
  }
  fs::path plant_copy_of_a_module(const std::string& name, fs::perms perms) {
    const fs::path path = plant(name);
    fs::copy_file(BRIVEL_TEST_MODULE, path);
    fs::permissions(path, perms);
    return path;
  }
  static std::string refusal(const std::string& name, const char* symbol = "brivel_make_gtk_windows") {
    Result<void*> found = program_module_symbol(name, symbol);
    EXPECT_FALSE(found) << name;
    return found ? "" : found.error().chain();
  }

  fs::path folder_;
  std::vector<fs::path> planted_;
};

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
