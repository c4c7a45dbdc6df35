/*
 * Looks up an account by uid in the host's passwd database and places its home under the mapped
 * "/Users" folder, ignoring the home that passwd records. own_home_folder goes through find_user
 * too; HOME only decides whether there is an answer, and its value is not used.
 */
#include "platform/user_database.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/core.h>

#include "platform/system_path.h"

namespace brivel::platform {

Result<UserAccount> find_user(uid_t uid) {
  std::vector<char> buffer(1024);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int failed = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // The call reports its error as the return value, not in errno. The buffer grows 1024, 4096,
    // 16384 and so on up to 1 MiB, where ERANGE becomes a failure.
    if (failed == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (failed != 0) return fail(Error::system(failed));
    break;
  }
  if (found == nullptr) return fail(fmt::format("Нет учётной записи с UID {}", uid));
  std::string name = found->pw_name;
  // The name becomes a path component under the simulated Mac; it must not lead out of it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail(fmt::format("Нет учётной записи с UID {}", uid));
  }
  std::filesystem::path home = system_path("/Users/" + name);
  return UserAccount{uid, std::move(name), std::move(home)};
}

std::optional<std::filesystem::path> own_home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  Result<UserAccount> account = find_user(getuid());
  if (!account) return std::nullopt;
  return std::move(account->home);
}

}  // namespace brivel::platform
