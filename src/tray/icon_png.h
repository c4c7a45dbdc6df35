#pragma once
// A byte-stable PNG form of the tray icons for tests and the review of the artwork: 8-bit RGBA,
// no filtering, the image data in stored (uncompressed) deflate blocks, so the bytes depend only on
// the pixels. Pure; any thread.
#include <string>
#include <vector>

#include "tray/tray_icon.h"

namespace brivel::tray {

std::string encode_png(const TrayIconImage& image);
// The images side by side, left to right, on a transparent background, `gap` pixels apart.
TrayIconImage side_by_side(const std::vector<TrayIconImage>& images, int gap);

}  // namespace brivel::tray
