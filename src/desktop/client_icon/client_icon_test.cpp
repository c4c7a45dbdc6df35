/*
 * Runs the icon lookup against application bundles installed in a simulated system root, and
 * checks the returned data address, the cache file and the pixels. Small helpers decode Base64 and
 * PNG independently of the product, and patch PNG headers to make images that should be refused. A
 * fresh ClientIcons object stands for a new start of the process, because an existing one answers
 * from memory.
 */
#include "desktop/client_icon/client_icon.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <zlib.h>

#include "sim/app_bundles.h"
#include "sim/fixture.h"

namespace brivel::desktop {
namespace {

namespace fs = std::filesystem;
using network::VpnClient;

constexpr std::string_view kDataPrefix = "data:image/png;base64,";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates missing folders and replaces the old content, so a test can plant a cache file before
// the product has made the folder.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Collects 6 bits a character and emits a byte once 8 are there. "Zg==" gives 25 and 32, together
// 1632 in 12 bits; shifted right by 4 that is 102, "f", and the 4 spare bits are dropped.
std::string unbase64(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    // Old bits fall off the top of the 32; at most 12 are still wanted at a time.
    bits = bits << 6 | static_cast<std::uint32_t>(kAlphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// The PNG behind a data address, with its width and height from the header.
struct Png {
  std::string bytes;
  std::uint32_t width = 0, height = 0;
};
Png png_of(const std::optional<std::string>& icon) {
  EXPECT_TRUE(icon && icon->starts_with(kDataPrefix));
  // The expectation above only records the failure, so the empty value must not be dereferenced
  // below.
  if (!icon) return {};
  Png png{unbase64(std::string_view(*icon).substr(kDataPrefix.size()))};
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // PNG numbers are big-endian. at() throws on a file that is too short instead of reading past
    // its end.
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png.bytes.at(at + i));
    return v;
  };
  EXPECT_TRUE(png.bytes.starts_with("\x89PNG\r\n\x1a\n"));
  // The width follows the 8-byte signature and the 4-byte length and type of the first chunk: 8 +
  // 4 + 4 = 16. The height is the next 4 bytes.
  png.width = u32(16);
  png.height = u32(20);
  return png;
}

// A PNG whose header claims `side` pixels a side (its pixel data is that of a small image).
std::string png_claiming(std::uint32_t side) {
  std::string png = sim::square_png(16, {1, 1, 1, 255});
  for (std::size_t at : {16u, 20u}) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((side >> (24 - 8 * i)) & 0xFF);
  }
  // The header's checksum covers its 4-byte type and 13 data bytes, 17 from offset 12, and is
  // stored right after them at 29. It is renewed so that the claimed size is the only thing odd
  // about the image.
  const uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  return png;
}

// The RGBA pixels of an 8-bit RGBA PNG without interlacing, decoded with zlib alone (the filters
// of each row undone), so the product's encoder is checked against a decoder it does not share.
std::vector<std::uint8_t> rgba_pixels(const Png& png) {
  std::string packed;
  // Starts after the signature and steps from chunk to chunk; the image data may be split over
  // several IDAT chunks that form one zlib stream.
  for (std::size_t at = 8; at + 8 <= png.bytes.size();) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(png.bytes[at + i]);
    if (png.bytes.compare(at + 4, 4, "IDAT") == 0) packed += png.bytes.substr(at + 8, length);
    // Length, type and checksum take 4 bytes each beside the data.
    at += 12 + length;
  }
  EXPECT_EQ(png.bytes[24], 8);  // bit depth
  EXPECT_EQ(png.bytes[25], 6);  // RGBA
  const std::size_t stride = png.width * 4;
  // Each row starts with a byte naming its filter: at 64 pixels that is 257 bytes a row and 16,448
  // in all.
  std::vector<std::uint8_t> raw((stride + 1) * png.height);
  uLongf size = raw.size();
  EXPECT_EQ(::uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(packed.data()), packed.size()), Z_OK);
  std::vector<std::uint8_t> out(stride * png.height);
  for (std::size_t y = 0; y < png.height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    for (std::size_t x = 0; x < stride; ++x) {
      // Neighbours to the left, above and above left, taken from the decoded output; outside the
      // image they count as zero. Rows and bytes must therefore be decoded in order.
      const int a = x >= 4 ? out[y * stride + x - 4] : 0;
      const int b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const int c = x >= 4 && y > 0 ? out[(y - 1) * stride + x - 4] : 0;
      int predicted = 0;
      if (filter == 1) predicted = a;
      if (filter == 2) predicted = b;
      if (filter == 3) predicted = (a + b) / 2;
      if (filter == 4) {
        // The Paeth filter picks the neighbour nearest to a + b - c, preferring left, then above,
        // on a tie. With 10, 20 and 15 the estimate is 15, so c is chosen.
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      // Wraps modulo 256, as the PNG filters are defined; filter 0 adds nothing.
      out[y * stride + x] = static_cast<std::uint8_t>(raw[y * (stride + 1) + 1 + x] + predicted);
    }
  }
  return out;
}

// Gives each test its own simulated root, so bundles and cache files do not carry over from one
// test to another.
class ClientIconTest : public testing::Test {
 protected:
  void install(const sim::AppBundle& app) { ASSERT_TRUE(sim::install_app_bundle(mac_.root(), app)); }
  // The leading slash has to go: joining an absolute path would discard the simulated root and
  // point at the real disk.
  fs::path on_disk(std::string_view mac_path) const { return mac_.root() / fs::path(mac_path).relative_path(); }
  fs::path cache() const { return on_disk("/Users/anna/Library/Caches/local.pathmere.app/vpn-icons"); }

  sim::SysrootFixture mac_;
};

TEST(Base64, FollowsRfc4648) {
  // Covers each padding length, and bytes above 0x7F. The last input gives its length because a
  // plain literal would end at its zero byte.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string_view("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64(std::string(in)), out);
}

TEST_F(ClientIconTest, TheApplicationsIconIsRenderedAt64PixelsAndCached) {
  install({"AmneziaVPN", "org.amnezia.AmneziaVPN", "/Applications", {0x6c, 0x3e, 0xe0, 0xff}, 128});
  ClientIcons icons;
  const ClientIcon icon = icons.client_icon_url(VpnClient{"AmneziaVPN", {"org.amnezia.AmneziaVPN"}}, cache());
  EXPECT_EQ(icon.name, "AmneziaVPN");
  const Png png = png_of(icon.icon);
  EXPECT_EQ(png.width, 64u);
  EXPECT_EQ(png.height, 64u);
  // The 128-pixel square inside its 16-pixel transparent frame, at half the size.
  const std::vector<std::uint8_t> pixels = rgba_pixels(png);
  // Four bytes a pixel, in rows of 64.
  auto pixel = [&](std::size_t x, std::size_t y) {
    return std::vector<std::uint8_t>(pixels.begin() + (y * 64 + x) * 4, pixels.begin() + (y * 64 + x) * 4 + 4);
  };
  EXPECT_EQ(pixel(32, 32), (std::vector<std::uint8_t>{0x6c, 0x3e, 0xe0, 0xff}));
  EXPECT_EQ(pixel(8, 8), (std::vector<std::uint8_t>{0x6c, 0x3e, 0xe0, 0xff}));
  EXPECT_EQ(pixel(55, 55), (std::vector<std::uint8_t>{0x6c, 0x3e, 0xe0, 0xff}));
  // At half size the 16-pixel frame is 8 wide, so 8 and 55 are the first and last coloured
  // positions, and 7 and 56 are already transparent.
  EXPECT_EQ(pixel(7, 30)[3], 0);
  EXPECT_EQ(pixel(56, 30)[3], 0);
  const fs::path file = cache() / "org.amnezia.AmneziaVPN.png";
  EXPECT_EQ(read(file), png.bytes);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A later start reads the file rather than rendering again: a file as new as the application wins.
  const std::string planted = sim::square_png(8, {1, 2, 3, 255});
  write(file, planted);
  // Exactly the same time, the boundary at which the file still counts as new enough.
  fs::last_write_time(file, fs::last_write_time(on_disk("/Applications/AmneziaVPN.app/Contents/Info.plist")));
  ClientIcons next_start;
  EXPECT_EQ(png_of(next_start.client_icon_url(VpnClient{"AmneziaVPN", {"org.amnezia.AmneziaVPN"}}, cache()).icon).bytes,
            planted);
}

TEST_F(ClientIconTest, AnOlderOrForeignIconFileIsRenderedAgainAndReplaced) {
  install({"AmneziaVPN", "org.amnezia.AmneziaVPN", "/Applications", {0x6c, 0x3e, 0xe0, 0xff}, 128});
  const fs::path file = cache() / "org.amnezia.AmneziaVPN.png";
  const auto info_time = fs::last_write_time(on_disk("/Applications/AmneziaVPN.app/Contents/Info.plist"));
  // Each case fails one condition of the cache: the first its age, the other two the signature, of
  // which the last holds only four of eight bytes.
  const struct {
    const char* name;
    std::string bytes;
    fs::file_time_type time;
  } cases[] = {
      {"one second older", sim::square_png(8, {1, 2, 3, 255}), info_time - std::chrono::seconds(1)},
      {"not a PNG", "GIF89a-not-a-png", info_time + std::chrono::seconds(5)},
      {"a PNG signature alone, too short to matter", "\x89PNG", info_time},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(file, c.bytes);
    fs::last_write_time(file, c.time);
    ClientIcons icons;
    const Png png = png_of(icons.client_icon_url(VpnClient{"AmneziaVPN", {"org.amnezia.AmneziaVPN"}}, cache()).icon);
    // The planted image is 8 pixels wide, so 64 shows that the icon was rendered.
    EXPECT_EQ(png.width, 64u);
    EXPECT_EQ(read(file), png.bytes);
  }
}

TEST_F(ClientIconTest, AnUnnamedClientTakesTheBundlesNameThroughAShorterIdentifier) {
  install({"Example VPN.beta", "com.example.vpn", "/Applications/Example", {10, 200, 30, 255}, 48});
  ClientIcons icons;
  // a.b.c.d, then a.b.c finds the application; the file is named after the identifier that found it.
  const ClientIcon icon = icons.client_icon_url(VpnClient{"", {"com", "com.example.vpn.helper"}}, cache());
  // Only the ".app" ending is removed; the dot inside the bundle's own name stays.
  EXPECT_EQ(icon.name, "Example VPN.beta");
  EXPECT_EQ(png_of(icon.icon).width, 64u);
  EXPECT_TRUE(fs::exists(cache() / "com.example.vpn.png"));
}

TEST_F(ClientIconTest, ResultsWithoutIconAreCachedToo) {
  ClientIcons icons;
  // Neither identifier has two dots, so no application is looked up for them.
  const VpnClient nothing_to_find{"Tailscale", {"io", "io.tailscale"}};
  EXPECT_EQ(icons.client_icon_url(nothing_to_find, cache()), (ClientIcon{"Tailscale", std::nullopt}));
  const VpnClient not_installed{"AmneziaVPN", {"org.amnezia.AmneziaVPN"}};
  EXPECT_EQ(icons.client_icon_url(not_installed, cache()), (ClientIcon{"AmneziaVPN", std::nullopt}));
  // Installed later: this process keeps its first answer.
  install({"AmneziaVPN", "org.amnezia.AmneziaVPN", "/Applications", {0x6c, 0x3e, 0xe0, 0xff}, 128});
  EXPECT_EQ(icons.client_icon_url(not_installed, cache()), (ClientIcon{"AmneziaVPN", std::nullopt}));
  // The folder is made only when an icon is stored, and none was.
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(ClientIconTest, WithoutACacheFolderNothingIsWritten) {
  install({"AmneziaVPN", "org.amnezia.AmneziaVPN", "/Applications", {0x6c, 0x3e, 0xe0, 0xff}, 128});
  ClientIcons icons;
  EXPECT_EQ(png_of(icons.client_icon_url(VpnClient{"AmneziaVPN", {"org.amnezia.AmneziaVPN"}}, std::nullopt).icon).width,
            64u);
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(ClientIconTest, AnIconThatIsNoUsablePngGivesNoIconAndTheNextIdentifierIsTried) {
  // The patched header's checksum is right: unpatched, it is the image itself.
  ASSERT_EQ(png_claiming(16), sim::square_png(16, {1, 1, 1, 255}));
  const fs::path icon = on_disk("/Applications/Broken.app/Contents/Resources/AppIcon.png");
  // Each function spoils the icon file of the freshly installed "Broken" bundle in its own way.
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"not a PNG", [&] { write(icon, "GIF89a"); }},
      {"50 MB",
       [&] {
         write(icon, sim::square_png(16, {1, 1, 1, 255}));
         // Lengthens the file with zeros after an intact image, so it is the size of the file that
         // is put to the test.
         fs::resize_file(icon, 50 * 1'048'576);
       }},
      {"a FIFO", [&] { fs::remove(icon); ASSERT_EQ(::mkfifo(icon.c_str(), 0600), 0); }},
      {"a symbolic link", [&] { fs::remove(icon); fs::create_symlink("/etc/hostname", icon); }},
      {"4096 pixels a side", [&] { write(icon, png_claiming(4096)); }},
      {"a header that no longer matches its checksum",
       [&] {
         std::string png = png_claiming(16);
         // Second byte of the width, turning 16 into 65,552 while the stored checksum stays that
         // of the old header.
         png[17] = 1;
         write(icon, png);
       }},
      {"a truncated PNG", [&] { write(icon, sim::square_png(64, {1, 1, 1, 255}).substr(0, 60)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left at the icon's path, such as a FIFO or a link, before
    // installing anew.
    fs::remove_all(on_disk("/Applications"));
    install({"Broken", "com.example.broken", "/Applications", {1, 1, 1, 255}, 16});
    install({"Fallback", "com.example.fallback", "/Applications", {9, 9, 9, 255}, 16});
    // Has to follow the installation, which would otherwise write a good icon over the spoiled
    // one.
    c.make();
    ClientIcons icons;
    const ClientIcon only = icons.client_icon_url(VpnClient{"", {"com.example.broken"}}, cache());
    EXPECT_EQ(only, (ClientIcon{"Broken", std::nullopt}));
    // Another identifier list than above, so this is a new search and not the remembered answer.
    const ClientIcon next = icons.client_icon_url(VpnClient{"", {"com.example.broken", "com.example.fallback"}}, cache());
    // The name stays that of the first application found, although the icon comes from the second.
    EXPECT_EQ(next.name, "Broken");
    EXPECT_EQ(png_of(next.icon).width, 64u);
  }
}

}  // namespace
}  // namespace brivel::desktop
