#include "platform/file_reference.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <deque>
#include <vector>

#include <fmt/core.h>

#include "platform/sysroot_files.h"
#include "platform/system_path.h"

namespace brivel::platform {
namespace {

constexpr std::string_view kPrefix = "file:///.file/id=";
// A Mac resolves references through the volume's catalogue at once; the stand-in walks the
// simulated volume instead, so it stops after this many entries or levels.
constexpr std::size_t kMaxEntries = 200'000;
constexpr std::size_t kMaxDepth = 24;

bool parse_number(std::string_view text, unsigned long long& value) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<std::string> file_reference_url(const std::filesystem::path& path) {
  // Resolved beneath the simulated Mac's root like every other path of it.
  Result<struct stat> st = status_of_entry(path);
  if (!st) return std::nullopt;
  return fmt::format("{}{}.{}/", kPrefix, static_cast<unsigned long long>(st->st_dev),
                     static_cast<unsigned long long>(st->st_ino));
}

std::optional<std::string> resolve_file_reference(std::string_view reference) {
  if (!reference.starts_with(kPrefix) || !reference.ends_with('/')) return std::nullopt;
  std::string_view id = reference.substr(kPrefix.size());
  id.remove_suffix(1);
  const std::size_t dot = id.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  unsigned long long device = 0, inode = 0;
  if (!parse_number(id.substr(0, dot), device) || !parse_number(id.substr(dot + 1), inode)) {
    return std::nullopt;
  }

  // Breadth first: a moved application usually lies a few levels down. Each folder is opened
  // beneath the root and read through its descriptor, so no link met on the way leads out.
  struct Pending {
    std::filesystem::path folder;
    std::size_t depth;
  };
  std::deque<Pending> pending{{sysroot(), 0}};
  std::size_t seen = 0;
  while (!pending.empty() && seen < kMaxEntries) {
    Pending current = std::move(pending.front());
    pending.pop_front();
    Result<UniqueFd> folder = open_path(current.folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!folder) continue;
    Result<std::vector<std::string>> names = folder_names(current.folder);
    if (!names) continue;
    for (const std::string& name : *names) {
      if (++seen > kMaxEntries) break;
      struct stat st {};
      if (fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (st.st_dev == device && st.st_ino == inode) return (current.folder / name).string();
      if (S_ISDIR(st.st_mode) && st.st_dev == device && current.depth + 1 < kMaxDepth) {
        pending.push_back({current.folder / name, current.depth + 1});
      }
    }
  }
  return std::nullopt;
}

}  // namespace brivel::platform
