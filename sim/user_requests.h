#pragma once
// Changes an ordinary user may make on a Mac but cannot write into the root-owned world: starting
// and stopping a VPN service (the application's user does, through "launchctl asuser" and
// "sudo -u") and opening an application or an address with open. Such a run leaves a small
// request file in ".sim/user-requests/" (made by root at install: sticky, writable and searchable
// by all, listable by root only); the next run that may write the world applies the requests and
// removes them. Requests name nothing but "start" or "stop" and a service id, or open's own forms,
// so a user can do no more through them than on a Mac.
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "sim/programs.h"

namespace brivel::sim {

std::filesystem::path user_request_folder(const std::filesystem::path& sysroot);

// Makes the folder (mode 1733) unless it exists; root only.
Result<void> install_user_request_folder(const std::filesystem::path& sysroot);
// ".sim/login-items/": each ordinary user's login items, "UID.json", which only they can replace.
Result<void> install_login_item_folder(const std::filesystem::path& sysroot);
Result<void> install_shared_folder(const std::filesystem::path& folder);

// Whether this run is one a user may request: scutil --nc start|stop ID, open -a NAME | -b ID | URL.
bool is_user_request(const Program& program, const std::vector<std::string>& args);

// Leaves the run's request for the next run that may write the world.
Result<void> queue_user_request(const std::filesystem::path& sysroot, const std::vector<std::string>& args);

// Applies the waiting requests, oldest first, to `world` and removes their files, with whatever
// else a user left there (unread when it is not a small regular file); at most 64 per run. Only a
// run that writes the world calls it: the folder cannot be listed by others.
void apply_user_requests(const std::filesystem::path& sysroot, World& world);

}  // namespace brivel::sim
