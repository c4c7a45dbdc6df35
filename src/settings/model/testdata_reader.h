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
  // Run outside ctest the variable may be missing: a clear "file not found" then, not a null path.
  const char* source = std::getenv("BRIVEL_SOURCE_DIR");
  std::filesystem::path path = std::filesystem::path(source ? source : ".") / "src/settings/model/testdata" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace brivel::settings
