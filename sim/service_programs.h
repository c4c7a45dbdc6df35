#pragma once
// The fake programs of applications and services: curl, open, drweb-ctl, ifconfig and launchctl.
// Rows of the table in programs(); each computes its reply from the world under its lock.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sim/programs.h"

namespace brivel::sim {

// /usr/bin/curl: answers from World::curl_rules, never from the network.
Reply curl(World& world, const std::vector<std::string>& args);

// /usr/bin/open -a NAME | -b BUNDLE_ID: starts an application of World::apps.
Reply open_application(World& world, const std::vector<std::string>& args);

// /sbin/ifconfig IF: a point-to-point interface of World::interfaces.
Reply ifconfig(World& world, const std::vector<std::string>& args);

// /bin/launchctl asuser UID PROGRAM ARGS... | print|enable|disable|bootstrap|bootout over the
// sim's launchd.
Reply launchctl(World& world, const std::vector<std::string>& args);

// The sysroot's entry for a macOS program path (platform::program_path: absolute, no "..", folders
// beneath the root, an executable at the end, which may link to the sim's own binary); anything
// else is refused in the sim's words, so no argument can make the sim run a host program.
Result<std::filesystem::path> sysroot_program(std::string_view mac_path);

// /usr/local/bin/drweb-ctl cfshow|cfset MacFirewall.Whitelist: Dr.Web's firewall whitelist.
// Linked only by install_drweb_ctl: without the file, Dr.Web is not installed.
Reply drweb_ctl(World& world, const std::vector<std::string>& args);
inline constexpr std::string_view kDrWebCtl = "/usr/local/bin/drweb-ctl";

}  // namespace brivel::sim
