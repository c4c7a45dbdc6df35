/*
 * Answers a name from the simulated Mac's hosts file, which is read again on each call. The text
 * is walked line by line, and the first IPv4 line that carries the name ends the search. A file
 * that cannot be read is an error, while a name it does not hold is an empty optional.
 */
#include "platform/host_names.h"

#include <fmt/core.h>

#include "core/text.h"
#include "platform/files.h"
#include "platform/system_path.h"

namespace brivel::platform {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> address_in_hosts_text(std::string_view hosts, std::string_view name) {
  if (name.empty()) return std::nullopt;
  while (!hosts.empty()) {
    const std::size_t end = hosts.find('\n');
    std::string_view line = hosts.substr(0, end);
    // The last line may have no newline: npos + 1 would wrap to 0, remove nothing and loop
    // forever, so the rest is dropped whole.
    hosts.remove_prefix(end == std::string_view::npos ? hosts.size() : end + 1);
    // Without a '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::optional<std::string_view> address;
    while (!line.empty()) {
      const std::size_t start = line.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::string_view word = line.substr(0, line.find_first_of(" \t\r"));
      line.remove_prefix(word.size());
      if (!address) {
        if (!text::parse_ipv4(word)) break;  // IPv6 and malformed lines answer nothing
        address = word;
      } else if (same_name(word, name)) {
        return std::string(*address);
      }
    }
  }
  return std::nullopt;
}

Result<std::optional<std::string>> hosts_file_address(std::string_view name) {
  constexpr std::size_t kLimit = 1024 * 1024;
  Result<std::string> hosts = read_bounded_file(system_path(std::string(kHostsFile)), kLimit, FinalLink::Follow);
  if (!hosts) return fail(hosts.error().context(fmt::format("Не удалось прочитать {}", kHostsFile)));
  return address_in_hosts_text(*hosts, name);
}

}  // namespace brivel::platform
