/*
 * Unpacks a gzip-compressed tar into a staging tree, one entry at a time in archive order. Each
 * entry has its name split and checked, its top folder compared with the first entry's, and its
 * type examined before anything is written for it. The entry count and the unpacked size run
 * across the whole archive. The first failure ends the unpack and leaves earlier entries in the
 * tree.
 */
#include "updates/bundle_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/text.h"
#include "platform/files.h"

namespace brivel::updates {
namespace {

// Keeps empty parts, so "a//b" gives "a", "" and "b" and the callers can decide about them. The
// parts are views into `path` and last no longer than its characters.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    parts.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// An entry's name as plain components: a leading "./" and a trailing "/" are the archiver's own
// spelling; anything else unusual is refused.
std::optional<std::vector<std::string_view>> entry_components(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  // Takes off one slash only: "Brivel.app//" keeps an empty last part and is refused below.
  if (name.ends_with('/')) name.remove_suffix(1);
  // A bare "./" is empty by now, and ".//x" has become "/x"; both are refused.
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts = components(name);
  for (std::string_view part : parts) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  }
  return parts;
}

// Makes a name fit for an error message even when it is not valid UTF-8.
std::string shown(std::string_view name) { return text::decode_lossy(name); }

// The mask turns 06777 into 0755. The owner bits are then added, so a folder stored as 0500
// becomes 0700 and later entries can still be written into it.
mode_t safe_mode(mode_t mode, mode_t owner_bits) { return (mode & 0755) | owner_bits; }

// `unpacked` carries over from file to file, so the limit holds for the archive as a whole. It
// counts bytes really produced, not sizes claimed in headers, and is checked before a chunk is
// written.
Result<void> write_data(archive* reader, int fd, std::uint64_t& unpacked, std::uint64_t limit) {
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) return fail("Архив обновления повреждён");
    unpacked += static_cast<std::uint64_t>(n);
    if (unpacked > limit) return fail("Архив обновления слишком большой");
    if (Result<void> written = platform::write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !written) {
      return written;
    }
  }
}

}  // namespace

bool has_app_extension(std::string_view name) {
  if (name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  // The comparison is case-sensitive, so "Brivel.App" does not pass.
  return name.substr(dot + 1) == "app";
}

bool link_stays_inside(std::string_view target, std::size_t depth) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t climbs = 0;
  bool descended = false;
  for (std::string_view part : components(target)) {
    if (part == "..") {
      // A ".." after a named step may start from wherever a link led, so counting components would
      // no longer tell where it ends.
      if (descended) return false;
      ++climbs;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
  }
  return climbs <= depth;
}

Result<void> unpack_bundle_archive(std::string_view bytes, platform::StagingTree& tree, std::string_view into,
                                   const ArchiveLimits& limits) {
  // The reader works directly on `bytes` and is freed on every return path.
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
  if (!reader || archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
      archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail("Архив обновления повреждён");
  }
  std::optional<std::string> top;
  std::size_t entries = 0;
  std::uint64_t unpacked = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK) return fail("Архив обновления повреждён");
    // Counted before the entry is examined, so folders and links use up the limit as well as
    // files.
    if (++entries > limits.max_entries) return fail("В архиве обновления слишком много файлов");

    const char* raw = archive_entry_pathname(entry);
    const std::string_view name = raw == nullptr ? std::string_view() : std::string_view(raw);
    std::optional<std::vector<std::string_view>> parts = entry_components(name);
    if (!parts || !text::is_valid_utf8(name)) {
      return fail(fmt::format("Архив обновления содержит недопустимый путь {}", shown(name)));
    }
    // The first entry fixes the top folder's name, and each later one must begin with the same
    // name.
    if (!top) {
      if (!has_app_extension(parts->front())) return fail("Архив обновления должен содержать одну папку .app");
      top = std::string(parts->front());
    } else if (parts->front() != *top) {
      return fail("Архив обновления должен содержать одну папку .app");
    }
    // Replaces the top folder's name with `into`: with "bundle", "Brivel.app/Contents/a" becomes
    // "bundle/Contents/a".
    std::string target(into);
    for (std::size_t i = 1; i < parts->size(); ++i) target += "/" + std::string((*parts)[i]);
    const std::string parent = target.substr(0, target.rfind('/'));
    const mode_t mode = archive_entry_perm(entry);

    // Comes before the switch, which looks at the file type alone and has no case for hard links.
    if (archive_entry_hardlink(entry) != nullptr) {
      return fail(fmt::format("Архив обновления содержит жёсткую ссылку {}", shown(name)));
    }
    Result<void> done;
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        done = tree.make_folder(target, safe_mode(mode, 0700));
        break;
      case AE_IFREG: {
        if (parts->size() == 1) return fail("Архив обновления должен содержать одну папку .app");
        // A file may come without an earlier entry for its folder, so the parent is made here.
        if (done = tree.make_folder(parent, 0755); !done) break;
        Result<platform::UniqueFd> file = tree.create_file(target, safe_mode(mode, 0600));
        if (!file) {
          done = fail(file.error());
          break;
        }
        done = write_data(reader.get(), file->get(), unpacked, limits.max_unpacked_bytes);
        break;
      }
      case AE_IFLNK: {
        const char* link = archive_entry_symlink(entry);
        const std::string_view content = link == nullptr ? std::string_view() : std::string_view(link);
        // "Brivel.app/Contents/l" has three parts and so depth 1: "../x" passes, "../../x" does
        // not. Testing for a single part first keeps the unsigned subtraction from wrapping.
        if (parts->size() == 1 || !text::is_valid_utf8(content) || !link_stays_inside(content, parts->size() - 2)) {
          return fail(fmt::format("Архив обновления содержит ссылку за пределы приложения {}", shown(name)));
        }
        if (done = tree.make_folder(parent, 0755); done) done = tree.make_link(target, content);
        break;
      }
      default:
        return fail(fmt::format("Архив обновления содержит недопустимый тип файла {}", shown(name)));
    }
    if (!done) return fail(done.error().context(fmt::format("Не удалось распаковать {}", shown(name))));
  }
  // No entry was read, so no top folder was ever set.
  if (!top) return fail("Архив обновления пуст");
  return {};
}

}  // namespace brivel::updates
