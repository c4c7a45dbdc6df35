/*
 * Finds the installed application behind a VPN client and gives back its name and icon as a data
 * address. A request is answered from memory first; otherwise each identifier is tried with its
 * shorter forms, and the icon comes from the cache folder or is rendered and stored there. The
 * answer is then remembered, even without an icon. Failures along the way only cost the icon or
 * its cache file.
 */
#include "desktop/client_icon/client_icon.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/text.h"
#include "platform/application_icons.h"
#include "platform/files.h"
#include "platform/sysroot_files.h"
#include "platform/system_path.h"
#include "platform/user_database.h"

namespace brivel::desktop {
namespace {

namespace fs = std::filesystem;

constexpr int kIconSide = 64;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

std::optional<timespec> modification_time(const fs::path& path) {
  Result<struct stat> info = platform::status_of_entry(path);
  if (!info) return std::nullopt;
  return info->st_mtim;
}

// Equal times count as new enough; nanoseconds decide only within the same second, so 10 s + 5 ns
// is not older than 10 s + 5 ns, but 10 s + 4 ns is.
bool not_older(const timespec& file, const timespec& reference) {
  return file.tv_sec > reference.tv_sec || (file.tv_sec == reference.tv_sec && file.tv_nsec >= reference.tv_nsec);
}

// The icon file when it is at least as new as the application and holds a PNG.
std::optional<std::string> cached_png(const fs::path& icon_file, const fs::path& application) {
  // Info.plist gives the application's age; the bundle folder stands in when it cannot be
  // examined.
  std::optional<timespec> reference = modification_time(platform::system_path(application / "Contents/Info.plist"));
  if (!reference) reference = modification_time(platform::system_path(application));
  std::optional<timespec> written = modification_time(icon_file);
  if (!reference || !written || !not_older(*written, *reference)) return std::nullopt;
  Result<std::string> bytes = platform::read_regular_file(icon_file);
  // A file without the PNG signature is treated as missing, so the caller renders the icon and
  // replaces it.
  if (!bytes || !bytes->starts_with(kPngSignature)) return std::nullopt;
  return std::move(*bytes);
}

// Failures are ignored: the icon is already in hand, and a later start simply renders it again.
void store_png(const fs::path& folder, const fs::path& icon_file, std::string_view png) {
  if (!platform::create_folders(folder, 0777)) return;
  (void)platform::write_file_atomically(icon_file, png, 0600, false);
}

std::size_t count_dots(std::string_view text) { return static_cast<std::size_t>(std::ranges::count(text, '.')); }

}  // namespace

ClientIcon ClientIcons::client_icon_url(const network::VpnClient& client, const std::optional<fs::path>& cache_folder) {
  // Held through lookup and rendering, so two threads asking for the same client do not both
  // render it.
  std::lock_guard lock(mutex_);
  // The key is the identifier list alone: a later client with the same list but another name gets
  // the first answer, name included.
  if (auto found = cache_.find(client.app_ids); found != cache_.end()) return found->second;

  ClientIcon result{client.name, std::nullopt};
  for (const std::string& id : client.app_ids) {
    // a.b.c.d, then a.b.c: the application may register a shorter identifier than its helpers.
    for (std::string candidate = id; count_dots(candidate) >= 2; candidate.resize(candidate.rfind('.'))) {
      std::optional<fs::path> application = platform::application_path(candidate);
      // Goes on to the shorter identifier; one with fewer than two dots, such as "com.example", is
      // not looked up.
      if (!application) continue;
      // The first application found gives the name, even when the icon comes from a later
      // identifier.
      if (result.name.empty()) result.name = text::decode_lossy(application->stem().string());
      std::optional<fs::path> icon_file;
      // The identifier names a file of ours: only a plain name is used as one.
      if (cache_folder && candidate.find('/') == std::string::npos) icon_file = *cache_folder / (candidate + ".png");
      std::optional<std::string> png;
      if (icon_file) png = cached_png(*icon_file, *application);
      if (!png) {
        png = platform::render_application_icon(*application, kIconSide);
        // The application exists but has no usable icon: skip its shorter forms and try the next
        // identifier.
        if (!png) break;
        if (icon_file) store_png(*cache_folder, *icon_file, *png);
      }
      result.icon = "data:image/png;base64," + base64(*png);
      break;
    }
    if (result.icon) break;
  }
  cache_.emplace(client.app_ids, result);
  return result;
}

ClientIcon client_icon_url(const network::VpnClient& client, const std::optional<fs::path>& cache_folder) {
  static ClientIcons icons;
  return icons.client_icon_url(client, cache_folder);
}

std::optional<fs::path> icon_cache_folder() {
  std::optional<fs::path> home = platform::own_home_folder();
  if (!home) return std::nullopt;
  return *home / "Library/Caches/local.pathmere.app" / kIconCacheFolder;
}

std::string base64(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Through unsigned char first, since a negative char such as 0xFF would spread its sign over
    // the upper bits.
    const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<unsigned char>(bytes[i + 2]);
    // Takes 6 bits at a time from the top: "foo" is 0x666F6F, giving 25, 38, 61, 47 and so "Zm9v".
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(n >> shift) & 63];
  }
  // One byte left gives two characters and "==", two give three and "=": "f" becomes 25, 32 and so
  // "Zg==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace brivel::desktop
