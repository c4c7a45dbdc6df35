#pragma once
// Ready-made pieces of a simulated Mac for tests and the demo: the Wi-Fi network, the AmneziaWG
// tunnel, a connected Cisco service, and the demo world that combines them. The pieces change a
// World value; the dynamic-store keys go to the store of the current sysroot (BRIVEL_SYSROOT).
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/plist.h"
#include "sim/world.h"

namespace brivel::sim {

inline constexpr std::string_view kWifiServiceId = "8E1D6C52-3B7A-4F10-9C2E-5A7B3D9F0E41";
inline constexpr std::string_view kWifiGateway = "192.168.1.1";
inline constexpr std::string_view kWifiAddress = "192.168.1.23";
inline constexpr std::string_view kAmneziaInterface = "utun4";
inline constexpr std::string_view kAmneziaAddress = "10.8.1.2";
inline constexpr std::string_view kAmneziaEndpoint = "203.0.113.10";
inline constexpr std::string_view kAmneziaPeerKey = "b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33";
inline constexpr std::string_view kAmneziaProcess = "/Applications/AmneziaVPN.app/Contents/MacOS/amneziawg-go";
inline constexpr std::string_view kCiscoServiceId = "3C9A7E21-5D4B-4E8F-A1C6-0B2D8F7E9A35";
inline constexpr std::string_view kCiscoServiceName = "Corp VPN";
inline constexpr std::string_view kCiscoServer = "vpn.corp.example";
inline constexpr std::string_view kCiscoServerAddress = "198.51.100.7";
inline constexpr std::string_view kCiscoInterface = "utun5";
inline constexpr std::string_view kCiscoAddress = "10.20.30.40";
inline constexpr std::string_view kCiscoDnsServers[] = {"10.20.0.53", "10.20.0.54"};
inline constexpr std::string_view kCiscoSearchDomain = "corp.example";

// Processes every Mac has (launchd, configd, mDNSResponder).
void add_base_system(World& world);
// Wi-Fi on en0 with its default route, scoped default, link and host routes.
void add_wifi(World& world);
// AmneziaWG on `interface`: its process, the half routes 0/1 and 128.0/1 and the endpoint's host
// route, the interface for ifconfig and the one peer its control socket reports.
void add_amnezia_tunnel(World& world, std::string_view interface = kAmneziaInterface);
// The Cisco service, connected on utun5 with its corporate route and server host route.
void add_cisco_connected(World& world);
// The Cisco service known but not connected.
void add_cisco_disconnected(World& world);

// AmneziaVPN and the Cisco Secure Client installed, for open -a / -b (not started).
void add_vpn_apps(World& world);
inline constexpr std::string_view kAmneziaAppProcess = "/Applications/AmneziaVPN.app/Contents/MacOS/AmneziaVPN";
inline constexpr std::string_view kCiscoAppProcess =
    "/Applications/Cisco/Cisco Secure Client.app/Contents/MacOS/Cisco Secure Client";

// Store keys of the Wi-Fi service (primary service, global DNS, IPv4, interface entity).
Result<void> publish_wifi_store();
// The Cisco service's IPv4 and DNS state (corporate DNS servers and search domain).
Result<void> publish_cisco_store();
Result<void> put_store_value(std::string_view key, const plist::Value& value);

// Puts `from` at `to` (a hard link when both lie on one file system, else a copy with mode 0755),
// replacing whatever was there: how a test brings a program of its own into the simulated Mac.
Result<void> place_program_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Links the macOS program path inside `sysroot` to the sim's own program there (relative link).
Result<void> link_sim_program(const std::filesystem::path& sysroot, std::string_view mac_path);

// Places `program_file` at kSimProgramInRoot and links every fake program to it at its macOS path; drweb-ctl
// only through install_drweb_ctl, since its presence means Dr.Web is installed. Then makes the Mac's
// own files there (install_system_files: /etc and /etc/hosts).
Result<void> install_programs(const std::filesystem::path& sysroot, const std::filesystem::path& program_file);
Result<void> install_drweb_ctl(const std::filesystem::path& sysroot, const std::filesystem::path& program_file);

// The demo's world in `sysroot`, which must be the current sysroot: Wi-Fi, AmneziaWG with its half
// routes, the Cisco service connected with corporate DNS, the access checks answered.
Result<void> make_demo_world(const std::filesystem::path& sysroot);

// The access checks' control requests (HTTPS to 1.1.1.1 and to one.one.one.one): answered as on a
// Mac with working internet, or refused as when the way out is cut.
void set_access_checks(World& world, bool answered);

}  // namespace brivel::sim
