#pragma once
// The user database: the account behind a uid. The root roles (helper, routing daemon) use it to
// find the served user's home folder, since they have no HOME of that user. Thread-safe.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace brivel::platform {

struct UserAccount {
  uid_t uid = 0;
  std::string name;
  std::filesystem::path home;  // the path actually opened (mapped into the simulated Mac on Linux)
  bool operator==(const UserAccount&) const = default;
};

// The account with `uid`. On Linux the name comes from the host's passwd and the home folder is the
// simulated Mac's "/Users/<name>". No entry fails with "Нет учётной записи с UID {uid}".
Result<UserAccount> find_user(uid_t uid);

// The home folder of the user running this process, as the path actually opened; nothing when HOME
// is not set or names no folder. On a Mac it is $HOME. On Linux it is the simulated Mac's
// "/Users/<name>" of the process's own account: the folder that find_user gives the root roles for
// the same uid, so both sides meet in one data folder and the host's home is never written.
std::optional<std::filesystem::path> own_home_folder();

}  // namespace brivel::platform
