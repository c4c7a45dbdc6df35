#pragma once
// The demo Mac that the run command starts the program in: the demo world (sim/scenarios.h) plus
// what the routing service and the application expect to find on a Mac (macOS 26's
// SystemVersion.plist, the home folder of the user with uid 501, the Brivel.app bundle, the VPN
// applications) and a running AmneziaWG tunnel whose control socket answers, started as a job of
// the sim's launchd. stop_demo ends every process the demo started.
#include <filesystem>
#include <optional>

#include "core/error.h"

namespace brivel::sim {

inline constexpr std::string_view kDemoMacOsVersion = "26.1";
inline constexpr std::string_view kBundle = "/Applications/Brivel.app";
inline constexpr std::string_view kBundleIdentifier = "local.pathmere.app";
// The installed executable's name (the package's), which the updater and start at login require.
inline constexpr std::string_view kBundleExecutable = "pathmere";

struct DemoPrograms {
  std::filesystem::path sim;                   // brivel-sim, which plays the tunnel's process
  std::optional<std::filesystem::path> app;    // copied to Brivel.app/Contents/MacOS/pathmere
  std::optional<std::filesystem::path> engine;  // copied beside it as sing-box
};

// Requires: `sysroot` is the current sysroot and the programs are installed in it. Ends what an
// earlier demo in the same sysroot left running first. Returns the notes worth telling the user
// (a missing account for uid 501), one per line.
Result<std::string> make_demo_mac(const std::filesystem::path& sysroot, const DemoPrograms& programs);

// The Brivel.app bundle alone: Info.plist and the given programs in Contents/MacOS.
Result<void> make_app_bundle(const std::filesystem::path& sysroot, const DemoPrograms& programs);

// Ends the demo's processes (every job of the sim's launchd).
void stop_demo(const std::filesystem::path& sysroot, const std::filesystem::path& sim);

}  // namespace brivel::sim
