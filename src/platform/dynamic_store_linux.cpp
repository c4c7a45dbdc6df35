// The Linux stand-in of the dynamic store: a folder of the simulated Mac with one XML property list
// per key. Every change is a new file renamed into place, so readers in other processes (the sim's
// scutil, the helper, the routing daemon) never see half a value.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>

#include <fmt/core.h>

#include "platform/dynamic_store.h"
#include "platform/files.h"
#include "platform/system_path.h"
#include "platform/sysroot_files.h"

namespace brivel::platform {
namespace {

// Tests explicit ASCII ranges, so the result does not depend on the locale. The percent sign is
// not plain, which keeps an escape distinguishable from a literal one.
bool is_plain_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Turns a key into a single file name: "State:/Network" becomes "State%3A%2FNetwork.plist".
// Escaping the slash keeps a key from naming subfolders, and iterating over unsigned bytes gives
// two hex digits for values above 0x7F too.
std::string encode_key(std::string_view key) {
  std::string name;
  for (unsigned char c : key) {
    if (is_plain_byte(c)) {
      name += static_cast<char>(c);
    } else {
      name += fmt::format("%{:02X}", c);
    }
  }
  return name + ".plist";
}

// Inverse of encode_key, used when listing. Names without the ".plist" ending, such as a writer's
// ".tmp" file, and names with a broken escape give none.
std::optional<std::string> decode_name(std::string_view name) {
  if (!name.ends_with(".plist")) return std::nullopt;
  name.remove_suffix(6);
  std::string key;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      key += name[i];
      continue;
    }
    // Both digits must lie inside the name: "a%2" has size 3 and fails at i = 1 (3 >= 3), while
    // "a%2F" has size 4 and passes.
    if (i + 2 >= name.size()) return std::nullopt;
    std::string hex(name.substr(i + 1, 2));
    // Checked beforehand because std::stoi throws on text without digits and would accept a sign
    // or stop early at a bad second character.
    if (!std::isxdigit(static_cast<unsigned char>(hex[0])) || !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
      return std::nullopt;
    }
    key += static_cast<char>(std::stoi(hex, nullptr, 16));
    i += 2;
  }
  return key;
}

class FolderDynamicStore final : public DynamicStore {
 public:
  explicit FolderDynamicStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Result<std::optional<std::string>> copy_value_xml(std::string_view key) override {
    Result<std::string> bytes = read_regular_file(folder_ / encode_key(key));
    if (!bytes) {
      // An absent file means an absent key, which is a successful empty answer; other errors are
      // passed on with context.
      if (bytes.error().os_error() == ENOENT) return std::optional<std::string>();
      return fail(std::move(bytes.error()).context("Ошибка SystemConfiguration"));
    }
    return std::optional<std::string>(std::move(*bytes));
  }

  Result<void> set_value_xml(std::string_view key, std::string_view xml) override {
    // The folder is made on the first write, so the reading methods must cope with its absence.
    if (Result<void> made = create_folders(folder_, 0755); !made) return made;
    return write_file_atomically(folder_ / encode_key(key), xml, 0644, false);
  }

  Result<void> remove_value(std::string_view key) override {
    return remove_file(folder_ / encode_key(key));
  }

  Result<std::vector<std::string>> copy_key_list(std::string_view pattern) override {
    std::vector<std::string> keys;
    Result<std::vector<std::string>> names = folder_names(folder_);
    // A store nobody has written to has no folder and counts as empty; the pattern still goes
    // through match_keys.
    if (!names && !names.error().is_not_found()) {
      return fail(std::move(names.error()).context("Ошибка SystemConfiguration"));
    }
    if (names) {
      for (const std::string& name : *names) {
        if (std::optional<std::string> key = decode_name(name)) keys.push_back(std::move(*key));
      }
    }
    // Sorted here because match_keys keeps the order it is given.
    std::sort(keys.begin(), keys.end());
    return match_keys(keys, pattern);
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace

std::filesystem::path dynamic_store_folder() { return sysroot() / ".sim" / "dynamic-store"; }

Result<std::unique_ptr<DynamicStore>> open_system_dynamic_store(std::string_view) {
  return std::make_unique<FolderDynamicStore>(dynamic_store_folder());
}

}  // namespace brivel::platform
