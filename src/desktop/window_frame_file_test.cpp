/*
 * Runs the frame store against real files under a test sysroot, checking what a load returns, the
 * exact bytes a save leaves and what happens when the path holds something unusable. Tests put
 * content in place directly, bypassing the store, and then go through its load and save.
 */
#include "desktop/window_frame_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/test_sysroot.h"

namespace brivel::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kName = "BrivelWindowSettings";

class FrameFileTest : public testing::Test {
 protected:
  // write() opens the path with a plain ofstream, which creates no folders, so the parent has to
  // exist beforehand.
  void SetUp() override { fs::create_directories(path_.parent_path()); }
  void write(std::string_view text) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The order of these members matters: path_ is built from mac_, and file_ from path_.
  platform::TestSysroot mac_;
  fs::path path_ = mac_.path("/Users/anna/Library/Application Support/Pathmere/window-frame.json");
  FrameFile file_{path_};
};

// Saving rounds -40.4 to -40 and 30.6 to 31. The "Broken" entry has a string for x and lacks the
// other keys, so the save drops it, while "Other" stays ahead of the new entry.
TEST_F(FrameFileTest, AFrameSavedUnderANameComesBackAndOtherNamesStay) {
  EXPECT_EQ(file_.load(kName), std::nullopt) << "nothing kept yet";
  write(R"({"Other": {"x": 1, "y": 2, "width": 800, "height": 600}, "Broken": {"x": "1"}})");
  ASSERT_TRUE(file_.save(kName, {{-40.4, 30.6}, {1120, 780}}));
  EXPECT_EQ(file_.load(kName), (WindowFrame{{-40, 31}, {1120, 780}}));
  EXPECT_EQ(file_.load("Other"), (WindowFrame{{1, 2}, {800, 600}}));
  // Pins the layout byte for byte: two-space indents, entries in insertion order and no final line
  // break.
  EXPECT_EQ(read(),
            "{\n  \"Other\": {\n    \"x\": 1,\n    \"y\": 2,\n    \"width\": 800,\n    \"height\": 600\n  },\n"
            "  \"BrivelWindowSettings\": {\n    \"x\": -40,\n    \"y\": 31,\n    \"width\": 1120,\n    \"height\": 780\n  }\n}");
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FrameFileTest, ADamagedOrHostileFileGivesNoFrameAndIsReplacedOnTheNextSave) {
  const std::string good = R"({"BrivelWindowSettings": {"x": 10, "y": 20, "width": 900, "height": 700}})";
  // Several cases carry an otherwise good entry, so that one property alone can refuse them: the
  // 50 MB text is valid JSON padded with spaces, and -100001 is one past the lower bound.
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path_); }},
      {"a link to a good file",
       [&] {
         std::ofstream(path_.parent_path() / "elsewhere.json") << good;
         fs::create_symlink(path_.parent_path() / "elsewhere.json", path_);
       }},
      {"a FIFO with no writer", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directories(path_); }},
      {"50 MB", [&] { write(good + std::string(50'000'000, ' ')); }},
      {"not UTF-8", [&] { write("{\"BrivelWindowSettings\": {\"x\": 10, \"y\": 20, \"width\": 900, \"height\": 700, \"\xff\": 1}}"); }},
      {"not JSON", [&] { write("x=10 y=20"); }},
      {"an array", [&] { write("[10, 20, 900, 700]"); }},
      {"a string entry", [&] { write(R"({"BrivelWindowSettings": "10 20 900 700"})"); }},
      {"a missing key", [&] { write(R"({"BrivelWindowSettings": {"x": 10, "y": 20, "width": 900}})"); }},
      {"a huge coordinate", [&] { write(R"({"BrivelWindowSettings": {"x": 1e300, "y": 20, "width": 900, "height": 700}})"); }},
      {"a negative huge coordinate",
       [&] { write(R"({"BrivelWindowSettings": {"x": -100001, "y": 20, "width": 900, "height": 700}})"); }},
      {"a zero width", [&] { write(R"({"BrivelWindowSettings": {"x": 10, "y": 20, "width": 0, "height": 700}})"); }},
      {"a negative height", [&] { write(R"({"BrivelWindowSettings": {"x": 10, "y": 20, "width": 900, "height": -700}})"); }},
      {"a huge width", [&] { write(R"({"BrivelWindowSettings": {"x": 10, "y": 20, "width": 18446744073709551615, "height": 700}})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case left, be it a link, pipe or folder; remove_all deletes a
    // link itself and not its target.
    fs::remove_all(path_.parent_path());
    fs::create_directories(path_.parent_path());
    c.make();
    EXPECT_EQ(file_.load(kName), std::nullopt);
    // The pipe and the folder end with the load. is_regular_file follows links, and /dev/zero is a
    // device, so that case gets in through is_symlink.
    if (fs::is_symlink(path_) || fs::is_regular_file(path_)) {
      ASSERT_TRUE(file_.save(kName, {{5, 6}, {800, 600}}));
      EXPECT_FALSE(fs::is_symlink(path_)) << "the save replaces the link itself, never what it points to";
      EXPECT_EQ(file_.load(kName), (WindowFrame{{5, 6}, {800, 600}}));
    }
  }
  write(good);
  EXPECT_EQ(file_.load(kName), (WindowFrame{{10, 20}, {900, 700}})) << "the cases above fail for their own reason";
}

// A width of 0 is under the minimum of 1, and 1e9 is over 100000. The range check comes before the
// file is touched, so no file appears.
TEST_F(FrameFileTest, AFrameOutsideTheBoundsIsNotSaved) {
  EXPECT_FALSE(file_.save(kName, {{0, 0}, {0, 600}}));
  EXPECT_FALSE(file_.save(kName, {{1e9, 0}, {800, 600}}));
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
}  // namespace brivel::desktop
