/*
 * Reads the version text from the simulated Mac's property list and keeps its leading number. An
 * unreadable file, a bad plist, a missing key and a malformed number all end as the same empty
 * optional, so callers cannot tell them apart.
 */
#include "platform/macos_version.h"

#include <charconv>
#include <filesystem>
#include <string>

#include "core/plist.h"
#include "platform/files.h"
#include "platform/system_path.h"

namespace brivel::platform {

std::optional<std::uint64_t> macos_major_version() {
  Result<std::string> bytes = read_regular_file(system_path(std::filesystem::path(kSystemVersionPlist)));
  if (!bytes) return std::nullopt;
  Result<plist::Value> value = plist::parse(*bytes);
  if (!value) return std::nullopt;
  const plist::Value* version = value->find("ProductVersion");
  const std::string* text = version != nullptr ? version->as_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  return major_version(*text);
}

std::optional<std::uint64_t> major_version(std::string_view product_version) {
  // Text without a dot is taken whole: "26" gives 26.
  const std::string_view major = product_version.substr(0, product_version.find('.'));
  if (major.empty()) return std::nullopt;
  for (char c : major) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  // Digits alone can still exceed 64 bits; from_chars then reports an error.
  if (ec != std::errc() || end != major.data() + major.size()) return std::nullopt;
  return value;
}

}  // namespace brivel::platform
