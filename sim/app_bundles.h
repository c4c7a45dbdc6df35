#pragma once
// Application bundles of the simulated Mac, as the workspace finds them: FOLDER/NAME.app with
// Contents/Info.plist (CFBundleIdentifier, CFBundleName, CFBundleIconFile "AppIcon") and the icon
// Contents/Resources/AppIcon.png. The PNG is written here with zlib alone, so the product's own
// decoder is checked against an encoder it does not share.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace brivel::sim {

struct AppBundle {
  std::string name;       // "AmneziaVPN": the bundle is NAME.app
  std::string bundle_id;  // "org.amnezia.AmneziaVPN"
  std::string folder = "/Applications";
  std::array<std::uint8_t, 4> color{0, 0, 0, 255};  // RGBA of the icon's square
  int icon_side = 128;
};

Result<void> install_app_bundle(const std::filesystem::path& sysroot, const AppBundle& app);

// An 8-bit RGBA PNG, one colour, with a transparent frame an eighth of the side wide.
std::string square_png(int side, const std::array<std::uint8_t, 4>& color);

// The demo's VPN applications: AmneziaVPN and the Cisco Secure Client (in /Applications/Cisco).
Result<void> install_vpn_app_bundles(const std::filesystem::path& sysroot);

}  // namespace brivel::sim
