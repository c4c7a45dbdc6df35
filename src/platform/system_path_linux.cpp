#include "platform/system_path.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/core.h>

namespace brivel::platform {
namespace {

std::mutex g_mutex;
std::filesystem::path g_root;

std::filesystem::path default_root() {
  const char* home = std::getenv("HOME");
  std::string base;
  if (home != nullptr && *home != '\0') {
    base = home;
  } else if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    base = entry->pw_dir;
  }
  if (base.empty() || base == "/") base = "/tmp/brivel-" + std::to_string(getuid());
  return std::filesystem::path(base) / ".local/share/brivel/sysroot";
}

std::filesystem::path read_root() {
  const char* env = std::getenv("BRIVEL_SYSROOT");
  std::filesystem::path root = (env != nullptr && *env != '\0') ? std::filesystem::path(env) : default_root();
  root = std::filesystem::absolute(root).lexically_normal();
  // A root of "/" would map every macOS path onto the host itself.
  if (root == root.root_path()) root = default_root();
  return root;
}

}  // namespace

const std::filesystem::path& sysroot() {
  std::lock_guard lock(g_mutex);
  if (g_root.empty()) g_root = read_root();
  return g_root;
}

std::filesystem::path system_path(const std::filesystem::path& mac_path) {
  if (!mac_path.is_absolute()) return mac_path;
  return sysroot() / mac_path.relative_path();
}

Result<std::filesystem::path> program_path(std::string_view mac_program) {
  std::filesystem::path mapped = system_path(std::filesystem::path(mac_program));
  if (!std::filesystem::path(mac_program).is_absolute() || access(mapped.c_str(), X_OK) != 0) {
    return fail(fmt::format("Нет программы {} в имитации Mac ({})", mac_program, mapped.string()));
  }
  return mapped;
}

void reset_sysroot_for_testing() {
  std::lock_guard lock(g_mutex);
  g_root.clear();
}

}  // namespace brivel::platform
