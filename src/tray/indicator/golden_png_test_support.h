#pragma once
// Test helper: compares an image with its golden PNG beside the tests. BRIVEL_UPDATE_GOLDEN=1
// writes the golden file instead (then look at it before committing it).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tray/indicator/icon_png.h"

namespace brivel::tray::indicator {

inline void expect_golden_png(const TrayIconImage& image, const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(BRIVEL_TRAY_TESTDATA) / name;
  const std::string png = encode_png(image);
  if (const char* update = std::getenv("BRIVEL_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << png;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  const std::string golden{std::istreambuf_iterator<char>(in), {}};
  if (golden != png) {
    const auto actual = std::filesystem::temp_directory_path() / ("actual-" + name);
    std::ofstream(actual, std::ios::binary) << png;
    ADD_FAILURE() << name << " differs from its golden file; this run drew " << actual;
  }
}

}  // namespace brivel::tray::indicator
