#pragma once
// The fake programs of applications and services: curl, open, drweb-ctl, ifconfig and launchctl.
// Rows of the table in programs(); each computes its reply from the world under its lock.
#include <string>
#include <vector>

#include "sim/programs.h"

namespace brivel::sim {

// /usr/bin/curl: answers from World::curl_rules, never from the network.
Reply curl(World& world, const std::vector<std::string>& args);

// /usr/bin/open -a NAME | -b BUNDLE_ID: starts an application of World::apps.
Reply open_application(World& world, const std::vector<std::string>& args);

// /sbin/ifconfig IF: a point-to-point interface of World::interfaces.
Reply ifconfig(World& world, const std::vector<std::string>& args);

// /usr/local/bin/drweb-ctl cfshow|cfset MacFirewall.Whitelist: Dr.Web's firewall whitelist.
// Linked only by install_drweb_ctl: without the file, Dr.Web is not installed.
Reply drweb_ctl(World& world, const std::vector<std::string>& args);
inline constexpr std::string_view kDrWebCtl = "/usr/local/bin/drweb-ctl";

}  // namespace brivel::sim
