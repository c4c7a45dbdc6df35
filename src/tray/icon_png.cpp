/*
 * Writes a PNG by hand and lays several icons out on one sheet. The encoder first gathers the
 * filtered rows, wraps them in a zlib stream of stored blocks, then emits the header, data and end
 * chunks in the order PNG requires. Pixels are taken as tightly packed RGBA rows.
 */
#include "tray/icon_png.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

namespace brivel::tray {
namespace {

// Most significant byte first, as PNG and the zlib checksum need.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// The length counts the data alone, while the CRC covers the type and the data.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size()))));
}

}  // namespace

std::string encode_png(const TrayIconImage& image) {
  std::string raw;  // each row: filter type 0, then the row's bytes
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  for (int y = 0; y < image.height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(&image.rgba[y * row_bytes]), row_bytes);
  }
  std::string zdata = "\x78\x01";  // deflate, 32 KiB window, no dictionary
  // A stored block's length has 16 bits, hence 65535 at most. The test for zero still writes one
  // final block when there are no rows.
  for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const std::size_t length = std::min<std::size_t>(65535, raw.size() - at);
    zdata.push_back(at + length == raw.size() ? '\x01' : '\x00');
    zdata.push_back(static_cast<char>(length & 0xff));
    zdata.push_back(static_cast<char>(length >> 8));
    // The length is followed by its complement, low byte first: a 36 by 36 image has 5220 raw
    // bytes, written 64 14 9b eb in hex.
    zdata.push_back(static_cast<char>(~length & 0xff));
    zdata.push_back(static_cast<char>((~length >> 8) & 0xff));
    zdata.append(raw, at, length);
  }
  // Taken over the uncompressed rows, not over the blocks.
  put_u32(zdata, static_cast<std::uint32_t>(
                     adler32(1, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size()))));
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(image.width));
  put_u32(header, static_cast<std::uint32_t>(image.height));
  // The explicit length keeps the zero bytes, which would otherwise end the string.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", zdata);
  put_chunk(png, "IEND", "");
  return png;
}

TrayIconImage side_by_side(const std::vector<TrayIconImage>& images, int gap) {
  TrayIconImage sheet;
  sheet.height = 0;
  sheet.width = 0;
  for (const TrayIconImage& image : images) {
    // The gap goes between images only: two of width 36 with gap 4 make 76.
    sheet.width += image.width + (sheet.width > 0 ? gap : 0);
    sheet.height = std::max(sheet.height, image.height);
  }
  sheet.rgba.assign(static_cast<std::size_t>(sheet.width) * sheet.height * 4, 0);
  int left = 0;
  for (const TrayIconImage& image : images) {
    for (int y = 0; y < image.height; ++y) {
      std::copy_n(&image.rgba[static_cast<std::size_t>(y) * image.width * 4], image.width * 4,
                  &sheet.rgba[(static_cast<std::size_t>(y) * sheet.width + left) * 4]);
    }
    left += image.width + gap;
  }
  return sheet;
}

}  // namespace brivel::tray
