#include "platform/network_interfaces.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/sysroot_files.h"
#include "platform/system_path.h"

namespace brivel::platform {
namespace {

std::filesystem::path interface_folder() { return sysroot() / ".sim" / "interfaces"; }

bool plain_name(std::string_view name) {
  return !name.empty() && name.size() < 16 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// The owner recorded for an interface; none when it is not registered or the record is unreadable.
std::optional<pid_t> owner_of(std::string_view name) {
  Result<std::string> text = read_regular_file(interface_folder() / std::string(name));
  if (!text) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

// A utun closes with its owner's descriptors, when the process exits and before its parent reaps
// it: a zombie holds no interface.
bool zombie(pid_t pid) {
  Result<std::string> stat = read_regular_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return false;
  const std::size_t name_end = stat->rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat->size() &&
         ((*stat)[name_end + 2] == 'Z' || (*stat)[name_end + 2] == 'X');
}

bool alive(pid_t pid) { return (::kill(pid, 0) == 0 || errno == EPERM) && !zombie(pid); }

}  // namespace

unsigned network_interface_index(std::string_view name) {
  if (!plain_name(name)) return 0;
  std::optional<pid_t> owner = owner_of(name);
  if (!owner || !alive(*owner)) return 0;
  // A stable small number per name is all a caller can observe of an index.
  unsigned index = 0;
  for (char c : name) index = (index * 31 + static_cast<unsigned char>(c)) % 1000;
  return index + 1;
}

Result<void> register_network_interface(std::string_view name, pid_t owner) {
  if (!plain_name(name)) return fail("bad interface name");
  if (Result<void> made = create_folders(interface_folder(), 0755); !made) return made;
  return write_file_atomically(interface_folder() / std::string(name), std::to_string(owner), 0644, false);
}

Result<void> remove_network_interface(std::string_view name) {
  if (!plain_name(name)) return fail("bad interface name");
  Result<void> removed = remove_file(interface_folder() / std::string(name));
  if (!removed && !removed.error().is_not_found()) return removed;
  return {};
}

std::vector<std::string> abandoned_network_interfaces() {
  std::vector<std::string> names;
  Result<std::vector<std::string>> listed = folder_names(interface_folder());
  if (!listed) return names;
  for (const std::string& name : *listed) {
    if (!plain_name(name)) continue;
    std::optional<pid_t> owner = owner_of(name);
    if (!owner || !alive(*owner)) names.push_back(name);
  }
  return names;
}

}  // namespace brivel::platform
