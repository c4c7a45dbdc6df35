/*
 * Builds small application bundles under a simulated system root. Each install writes the property
 * list first and then the icon, creating folders on the way and stopping at the first error. The
 * icon is drawn as raw RGBA rows, compressed with zlib and wrapped in PNG chunks, all in memory,
 * before it reaches the file writer.
 */
#include "sim/app_bundles.h"

#include <zlib.h>

#include <fstream>
#include <vector>

namespace brivel::sim {
namespace {

namespace fs = std::filesystem;

// PNG numbers go high byte first: 128 becomes 00 00 00 80. The shift is signed so that the loop
// can end below zero.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The length counts the data alone, while the CRC covers type and data, hence the joined body.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

std::string info_plist(const AppBundle& app) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleIconFile</key>\n\t<string>AppIcon</string>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>" + app.bundle_id + "</string>\n"
         "\t<key>CFBundleName</key>\n\t<string>" + app.name + "</string>\n"
         "\t<key>CFBundlePackageType</key>\n\t<string>APPL</string>\n"
         "</dict>\n</plist>\n";
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::system(ec.value(), " at path " + path.parent_path().string()));
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open or write leaves the stream in a failed state, so this one test after flush
  // catches those too.
  if (!file.flush()) return fail("cannot write " + path.string());
  return {};
}

}  // namespace

std::string square_png(int side, const std::array<std::uint8_t, 4>& color) {
  const auto n = static_cast<std::uint32_t>(side);
  // For a side of 128 the frame is 16, so colour fills pixels 16 to 111. A side under 8 gets no
  // frame.
  const std::uint32_t frame = n / 8;
  std::string raw;
  // Each row takes one filter byte and four bytes a pixel: 513 for a side of 128.
  raw.reserve(static_cast<std::size_t>(n) * (n * 4 + 1));
  for (std::uint32_t y = 0; y < n; ++y) {
    raw += '\0';  // filter type None
    for (std::uint32_t x = 0; x < n; ++x) {
      const bool inside = x >= frame && y >= frame && x < n - frame && y < n - frame;
      for (std::uint8_t c : color) raw += static_cast<char>(inside ? c : 0);
    }
  }
  uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
  std::vector<Bytef> packed(size);
  ::compress(packed.data(), &size, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, n);
  put_u32(header, n);
  // The explicit length keeps the zero bytes, at which a plain literal would be cut short.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive, no interlace
  put_chunk(png, "IHDR", header);
  // Only the first size bytes are compressed data; the buffer was allocated for the worst case.
  put_chunk(png, "IDAT", std::string_view(reinterpret_cast<const char*>(packed.data()), size));
  put_chunk(png, "IEND", "");
  return png;
}

Result<void> install_app_bundle(const fs::path& sysroot, const AppBundle& app) {
  // relative_path drops the leading slash, since joining an absolute folder would replace sysroot
  // and write to the real system.
  const fs::path contents = sysroot / fs::path(app.folder).relative_path() / (app.name + ".app") / "Contents";
  if (Result<void> ok = write_file(contents / "Info.plist", info_plist(app)); !ok) return ok;
  return write_file(contents / "Resources/AppIcon.png", square_png(app.icon_side, app.color));
}

Result<void> install_vpn_app_bundles(const fs::path& sysroot) {
  if (Result<void> ok = install_app_bundle(sysroot, {"AmneziaVPN", "org.amnezia.AmneziaVPN", "/Applications",
                                                     {0x6c, 0x3e, 0xe0, 0xff}, 128});
      !ok) {
    return ok;
  }
  return install_app_bundle(sysroot, {"Cisco Secure Client", "com.cisco.secureclient.gui", "/Applications/Cisco",
                                      {0x04, 0x9f, 0xd9, 0xff}, 128});
}

}  // namespace brivel::sim
