#pragma once
// Test helper: the bytes of a golden file beside these tests.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace brivel::settings {

inline std::string read_testdata(std::string_view name) {
  std::filesystem::path path =
      std::filesystem::path(std::getenv("BRIVEL_SOURCE_DIR")) / "src/settings/model/testdata" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace brivel::settings
