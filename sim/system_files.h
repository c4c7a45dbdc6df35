#pragma once
// The Mac's own files that the product changes as root, inside the sysroot: the folder /etc and
// /etc/hosts as macOS ships it; and /usr/bin/diff3, which runs the host's real diff3 on files of
// the sysroot only.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sim/programs.h"

namespace brivel::sim {

// The hosts file of a fresh Mac.
inline constexpr std::string_view kMacHosts =
    "##\n"
    "# Host Database\n"
    "#\n"
    "# localhost is used to configure the loopback interface\n"
    "# when the system is booting.  Do not change this entry.\n"
    "##\n"
    "127.0.0.1\tlocalhost\n"
    "255.255.255.255\tbroadcasthost\n"
    "::1             localhost\n";

// Makes "etc" (0755) and "etc/hosts" (0644, kMacHosts) in `sysroot` unless they exist. An "etc"
// that is not a real folder (a link planted there) is refused; an existing hosts file is kept.
Result<void> install_system_files(const std::filesystem::path& sysroot);

// /usr/bin/diff3 -m MINE OLDER YOURS: the real diff3 on the three files. Each path is a macOS path
// (mapped into the sysroot) or a path already inside it, and is opened beneath the sysroot here,
// so neither ".." nor a link leads the real diff3 to a host file; it reads them through
// /dev/fd with the given paths as labels.
Reply diff3(World& world, const std::vector<std::string>& args);
inline constexpr std::string_view kRealDiff3 = "/usr/bin/diff3";

}  // namespace brivel::sim
