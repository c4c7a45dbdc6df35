// libFuzzer target for the managed "/etc/hosts" text: the rebuild (the user's lines with the managed
// names taken out, the managed lines appended) and the merge shortcut that takes an appended change
// out again. Input: managed names, NUL, the user's file, NUL, lines the user appended afterwards.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/dns_name.h"
#include "fuzz_check.h"
#include "network/text_lines.h"
#include "transaction/hosts_text.h"

using namespace brivel;
using brivel::fuzz::check;
using brivel::transaction::PinnedHosts;

namespace {

std::string_view take_part(std::string_view& rest) {
  const std::size_t end = rest.find('\0');
  const std::string_view part = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view names = take_part(rest);
  const std::string_view base = take_part(rest);
  const std::string_view extra = take_part(rest);

  std::set<std::string> managed;
  PinnedHosts pinned;
  for (const std::string_view word : network::split_words(names)) {
    const std::string name = transaction::ascii_lower(word);
    managed.insert(name);
    // Only DNS names are ever pinned; the others stand for names being released.
    if (is_dns_name(name)) pinned[name] = {"10.1.2.3", "192.0.2.7"};
  }

  const std::string stripped = transaction::strip_managed_names(base, managed);
  check(stripped.empty() || stripped.back() == '\n');
  // Stripping again may still change a text (each pass drops one carriage return before a line
  // feed, and a last line without one keeps its own), but the appended lines hold only managed
  // names, so stripping the rebuilt file is stripping the user's part alone.
  const std::string wanted = stripped + transaction::managed_host_lines(pinned);
  check(transaction::strip_managed_names(wanted, managed) == transaction::strip_managed_names(stripped, managed));

  // Taking the change out of the file as written gives back the file from before, or declines.
  if (const auto restored = transaction::remove_appended_change(wanted, wanted, base)) check(*restored == base);
  const std::string edited = wanted + std::string(extra);
  if (const auto restored = transaction::remove_appended_change(edited, wanted, base)) {
    check(*restored == std::string(base) + std::string(extra));
  }
  return 0;
}
