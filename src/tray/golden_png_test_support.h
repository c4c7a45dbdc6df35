#pragma once
// Test helper: compares an image with its golden PNG beside the tests, pixel by pixel after decoding
// it, so a change of how a PNG is encoded fails nothing while a changed pixel fails. BRIVEL_UPDATE_GOLDEN=1
// writes the golden file instead (then look at it before committing it).
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tray/icon_png.h"

namespace brivel::tray {

// The PNG's pixels as 8-bit RGBA; nullopt when it is not a readable PNG.
inline std::optional<TrayIconImage> decode_golden_png(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  TrayIconImage decoded;
  decoded.width = static_cast<int>(image.width);
  decoded.height = static_cast<int>(image.height);
  decoded.rgba.assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return decoded;
}

inline void expect_golden_png(const TrayIconImage& image, const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(BRIVEL_TRAY_TESTDATA) / name;
  if (const char* update = std::getenv("BRIVEL_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << encode_png(image);
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  const std::optional<TrayIconImage> golden = decode_golden_png({std::istreambuf_iterator<char>(in), {}});
  ASSERT_TRUE(golden) << path << " is not a PNG";
  if (*golden != image) {
    const auto actual = std::filesystem::temp_directory_path() / ("actual-" + name);
    std::ofstream(actual, std::ios::binary) << encode_png(image);
    ADD_FAILURE() << name << " differs from its golden file (" << golden->width << "x" << golden->height
                  << " there, " << image.width << "x" << image.height << " drawn); this run drew " << actual;
  }
}

}  // namespace brivel::tray
