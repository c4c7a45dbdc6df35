/*
 * Finds an application bundle by its identifier and turns its icon file into a PNG of the
 * requested size. Paths stay in macOS form and go through system_path just before a file or folder
 * is read. The lookup compares the identifier in each candidate's Info.plist; rendering takes the
 * icon's name from the same plist, then reads, decodes, scales and encodes it. A failure on the
 * way gives none or skips the candidate, and its cause is not reported.
 */
#include "platform/application_icons.h"

#include <png.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/plist.h"
#include "platform/files.h"
#include "platform/sysroot_files.h"
#include "platform/system_path.h"

namespace brivel::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kApplications = "/Applications";
constexpr std::size_t kMaxIconBytes = 4 * 1'048'576;
// Bounds both the stored image and the requested size. It also keeps the products in scale()
// small: 2048 * 2048 fits easily in 32 bits.
constexpr png_uint_32 kMaxIconSide = 2048;

// Folds only A to Z by hand, so the locale has no influence. Other bytes must match exactly, and
// different lengths are unequal.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// An unreadable file and a malformed one both give none, so callers treat either as a bundle
// without a plist.
std::optional<plist::Value> info_plist(const fs::path& application) {
  Result<std::string> bytes = read_regular_file(system_path(application / "Contents/Info.plist"));
  if (!bytes) return std::nullopt;
  Result<plist::Value> value = plist::parse(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A value that is not a string counts as missing. The copy stays valid after the dictionary is
// gone.
std::optional<std::string> string_key(const plist::Value& dict, std::string_view key) {
  const plist::Value* value = dict.find(key);
  if (value == nullptr || value->as_string() == nullptr) return std::nullopt;
  return *value->as_string();
}

bool names_identifier(const fs::path& application, std::string_view bundle_identifier) {
  std::optional<plist::Value> info = info_plist(application);
  if (!info) return false;
  std::optional<std::string> id = string_key(*info, "CFBundleIdentifier");
  return id && equal_ignoring_ascii_case(*id, bundle_identifier);
}

// pixels must hold width * height * 4 bytes, because scale() and encode_png() index it without
// checking.
struct Rgba {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  std::vector<std::uint8_t> pixels;  // 4 bytes a pixel, rows top to bottom
};

std::optional<Rgba> decode_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // The header's size is checked before a pixel buffer is made for it.
  if (image.width == 0 || image.height == 0 || image.width > kMaxIconSide || image.height > kMaxIconSide) {
    // Beginning the read allocated state inside libpng, which has to be released when the read is
    // not finished.
    png_image_free(&image);
    return std::nullopt;
  }
  // Makes libpng convert every colour type to four bytes a pixel. It must be set before
  // PNG_IMAGE_SIZE, which depends on it.
  image.format = PNG_FORMAT_RGBA;
  Rgba rgba{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, rgba.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return rgba;
}

// Each output pixel averages the source pixels its square covers (premultiplied by alpha, so a
// transparent border does not darken the edge).
Rgba scale(const Rgba& source, int size) {
  // size must be from 1 to kMaxIconSide, as render_application_icon checks. Both sides are scaled
  // separately, so an image that is not square is stretched.
  const auto side = static_cast<png_uint_32>(size);
  Rgba out{side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 4)};
  for (png_uint_32 y = 0; y < side; ++y) {
    const png_uint_32 y0 = y * source.height / side;
    // From 4 rows to 2, output row 1 covers rows 2 and 3. From 2 rows to 4, output row 0 would
    // cover 0 to 0, and the max makes it row 0 alone, so the count below is never zero.
    const png_uint_32 y1 = std::max(y0 + 1, (y + 1) * source.height / side);
    for (png_uint_32 x = 0; x < side; ++x) {
      const png_uint_32 x0 = x * source.width / side;
      const png_uint_32 x1 = std::max(x0 + 1, (x + 1) * source.width / side);
      // 64 bits are needed: 2048 * 2048 pixels of 255 * 255 pass 32 bits.
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (png_uint_32 sy = y0; sy < y1; ++sy) {
        for (png_uint_32 sx = x0; sx < x1; ++sx) {
          const std::uint8_t* p = &source.pixels[(static_cast<std::size_t>(sy) * source.width + sx) * 4];
          for (int c = 0; c < 3; ++c) sum[c] += static_cast<std::uint64_t>(p[c]) * p[3];
          sum[3] += p[3];
        }
      }
      const std::uint64_t count = static_cast<std::uint64_t>(y1 - y0) * (x1 - x0);
      std::uint8_t* q = &out.pixels[(static_cast<std::size_t>(y) * side + x) * 4];
      // Dividing by the summed alpha undoes the weighting. One opaque pixel of red 255 and one
      // transparent pixel give red 65025 / 255 = 255 and alpha 255 / 2 = 127.
      for (int c = 0; c < 3; ++c) q[c] = sum[3] == 0 ? 0 : static_cast<std::uint8_t>(sum[c] / sum[3]);
      q[3] = static_cast<std::uint8_t>(sum[3] / count);
    }
  }
  return out;
}

std::optional<std::string> encode_png(const Rgba& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = rgba.width;
  image.height = rgba.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer this call only works out the size needed; the second one writes the image.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.pixels.data(), 0, nullptr)) return std::nullopt;
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgba.pixels.data(), 0, nullptr)) return std::nullopt;
  png.resize(size);
  return png;
}

}  // namespace

std::optional<fs::path> application_path(std::string_view bundle_identifier) {
  const fs::path root(kApplications);
  Result<std::vector<std::string>> names = folder_names(system_path(root));
  if (!names) return std::nullopt;
  // Sorting makes the choice repeatable when several bundles carry the same identifier.
  std::ranges::sort(*names);
  std::vector<fs::path> folders;
  for (const std::string& name : *names) {
    const fs::path entry = root / name;
    if (name.ends_with(".app")) {
      if (names_identifier(entry, bundle_identifier)) return entry;
    } else {
      // Kept for later, so a bundle directly in /Applications wins over one in a subfolder.
      folders.push_back(entry);
    }
  }
  // One level down, as vendors install their bundles ("/Applications/Cisco/...").
  for (const fs::path& folder : folders) {
    Result<std::vector<std::string>> inner = folder_names(system_path(folder));
    // An entry that cannot be listed, such as a plain file, is passed over.
    if (!inner) continue;
    std::ranges::sort(*inner);
    for (const std::string& name : *inner) {
      if (name.ends_with(".app") && names_identifier(folder / name, bundle_identifier)) return folder / name;
    }
  }
  return std::nullopt;
}

std::optional<std::string> render_application_icon(const fs::path& application, int size) {
  if (size <= 0 || static_cast<png_uint_32>(size) > kMaxIconSide) return std::nullopt;
  std::optional<plist::Value> info = info_plist(application);
  std::string icon = "AppIcon";
  // Without a plist, or without the key in it, the name stays "AppIcon".
  if (info) icon = string_key(*info, "CFBundleIconFile").value_or(icon);
  // The name comes from the bundle, so one that could lead out of the Resources folder is refused.
  if (icon.empty() || icon.find('/') != std::string::npos || icon.starts_with(".")) return std::nullopt;
  // "App.icns" and "App" both become "App.png".
  const fs::path file = fs::path(icon).replace_extension(".png");
  Result<std::string> bytes =
      read_bounded_file(system_path(application / "Contents/Resources" / file), kMaxIconBytes, FinalLink::Refuse);
  if (!bytes) return std::nullopt;
  std::optional<Rgba> image = decode_png(*bytes);
  if (!image) return std::nullopt;
  return encode_png(scale(*image, size));
}

}  // namespace brivel::platform
