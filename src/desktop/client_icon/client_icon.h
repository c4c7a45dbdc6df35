#pragma once
// The icon and display name of a VPN client for the connection map: the installed application of
// one of the client's bundle identifiers, its Finder icon rendered at 64 x 64 as a PNG "data:"
// address. Rendered icons are kept in memory for the life of the object and as "{id}.png" files in
// a cache folder, reused while they are not older than the application. Thread-safe: one mutex is
// held for a whole call; the controller calls it on the main thread.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/vpn_clients/vpn_catalogue.h"

namespace brivel::desktop {

inline constexpr std::string_view kIconCacheFolder = "vpn-icons";

struct ClientIcon {
  std::string name;                 // the catalogue's name, else the application bundle's
  std::optional<std::string> icon;  // "data:image/png;base64,..."

  bool operator==(const ClientIcon&) const = default;
};

class ClientIcons {
 public:
  // Never fails: every problem gives a result without icon. The first answer for a list of
  // identifiers is kept and returned for it from then on, with or without icon.
  ClientIcon client_icon_url(const network::VpnClient& client, const std::optional<std::filesystem::path>& cache_folder);

 private:
  std::mutex mutex_;
  std::map<std::vector<std::string>, ClientIcon> cache_;
};

// The process's own.
ClientIcon client_icon_url(const network::VpnClient& client, const std::optional<std::filesystem::path>& cache_folder);

// "vpn-icons" in the application's per-user cache folder (~/Library/Caches/local.pathmere.app);
// none when there is no home folder.
std::optional<std::filesystem::path> icon_cache_folder();

// Standard Base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace brivel::desktop
