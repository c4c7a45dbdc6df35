/*
 * Translates direct rules between the editor's two texts, the rule sets and the stored JSON.
 * Parsing is the one gate: it normalises each line, sorts it into zones, sites or addresses and
 * enforces the limits, and loading sends stored rules through it once more. The sets merge
 * duplicates, so the text made from the rules can differ from what was typed.
 */
#include "domain_routing/direct_rules_file.h"

#include <vector>

#include <fmt/core.h>

#include "core/text.h"
#include "domain_routing/routing_rules.h"
#include "domain_routing/rule_domain.h"
#include "platform/files.h"
#include "platform/sysroot_files.h"

namespace brivel::domain_routing {
namespace {

using settings::DirectRules;
using settings::Ipv4Address;

// Loopback, "this network", multicast and above, link-local, and our own address plan.
bool is_special_address(const Ipv4Address& address) {
  const std::uint32_t value = address.value();
  const std::uint32_t first = value >> 24;
  if (first == 0 || first == 127 || first >= 224) return true;
  if ((value & 0xFFFF0000u) == 0xA9FE0000u) return true;  // 169.254.0.0/16
  // A /15 spans two second octets: 198.19.x.x begins with 0xC613, and the mask clears its lowest
  // bit to give 0xC612.
  if ((value & 0xFFFE0000u) == 0xC6120000u) return true;  // 198.18.0.0/15
  return false;
}

// Calls `line(number, trimmed)` for every non-empty line; numbers count empty lines too. A carriage
// return just before a line feed belongs to the break.
template <typename F>
Result<void> for_each_line(std::string_view text, F&& line) {
  std::size_t number = 0;
  while (true) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    // A last line without a line feed keeps its carriage return here and goes to trim as it is.
    if (end != std::string_view::npos && raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view trimmed = text::trim(raw);
    if (!trimmed.empty()) {
      if (Result<void> done = line(number, trimmed); !done) return done;
    }
    if (end == std::string_view::npos) return {};
    // Text that ends in a line feed leaves an empty remainder, which makes one more pass, is
    // counted and is not handed on.
    text.remove_prefix(end + 1);
  }
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

Result<DirectRules> parse_direct_rules_text(std::string_view zones, std::string_view addresses) {
  DirectRules rules;
  Result<void> zones_done = for_each_line(zones, [&](std::size_t number, std::string_view line) -> Result<void> {
    // Removes one leading dot, so ".example.com" and "example.com" give the same zone; a second
    // dot is left for parse_rule_domain to judge.
    if (line.starts_with('.')) line.remove_prefix(1);
    Result<std::string> zone = parse_rule_domain(line, true);
    if (!zone) return fail(zone.error().context(fmt::format("Зоны, строка {}", number)));
    // A zone that is_public_zone reports is left out without an error, so it does not count
    // towards the limit. In a stored file such a zone makes load_direct_rules refuse the whole
    // file, because the reparsed set then differs.
    if (!is_public_zone(*zone)) rules.zones.insert(std::move(*zone));
    return {};
  });
  if (!zones_done) return fail(zones_done.error());

  Result<void> addresses_done =
      for_each_line(addresses, [&](std::size_t number, std::string_view line) -> Result<void> {
        if (line.size() <= 15) {
          if (std::optional<Ipv4Address> address = Ipv4Address::parse(line)) {
            if (is_special_address(*address)) {
              return fail(fmt::format("Адреса, строка {} — нужен индивидуальный IPv4 вне служебных диапазонов",
                                      number));
            }
            rules.ips.insert(*address);
            return {};
          }
        }
        Result<std::string> site = parse_rule_domain(line, false);
        if (!site) return fail(site.error().context(fmt::format("Адреса, строка {}", number)));
        rules.sites.insert(std::move(*site));
        return {};
      });
  if (!addresses_done) return fail(addresses_done.error());

  // Counted after duplicates have merged: 129 lines of which two name the same zone still fit.
  if (rules.zones.size() > kMaxRulesPerTab || rules.sites.size() + rules.ips.size() > kMaxRulesPerTab) {
    return fail("Можно сохранить до 128 записей на вкладку");
  }
  return rules;
}

DirectRulesText direct_rules_text(const DirectRules& rules) {
  std::vector<std::string> zones, addresses;
  for (const std::string& zone : rules.zones) zones.push_back(display_name(zone));
  for (const std::string& site : rules.sites) addresses.push_back(display_name(site));
  for (const Ipv4Address& address : rules.ips) addresses.push_back(address.text());
  return {join_lines(zones), join_lines(addresses)};
}

Result<DirectRules> load_direct_rules(const std::filesystem::path& path) {
  Result<std::string> bytes = platform::read_regular_file(path);
  if (!bytes) {
    // A missing file alone counts as empty rules. Other read errors are passed on, so that
    // unreadable rules are not mistaken for none.
    if (bytes.error().is_not_found()) return DirectRules{};
    return fail(bytes.error());
  }
  Result<DirectRules> stored = settings::parse_direct_rules(*bytes);
  if (!stored) return stored;

  // Only what the editor could have saved is accepted: run the stored form through it again.
  std::vector<std::string> zones(stored->zones.begin(), stored->zones.end());
  std::vector<std::string> addresses(stored->sites.begin(), stored->sites.end());
  for (const Ipv4Address& address : stored->ips) addresses.push_back(address.text());
  Result<DirectRules> reparsed = parse_direct_rules_text(join_lines(zones), join_lines(addresses));
  if (!reparsed) return reparsed;
  // The reparse may succeed and still give other rules, for instance when it normalises a name or
  // leaves a zone out; comparing the two catches that.
  if (!settings::direct_rules_equal(*reparsed, *stored)) return fail("Некорректные сохранённые правила");
  return stored;
}

// Does not check the rules themselves. They should come from parse_direct_rules_text, or the next
// load may refuse the file.
Result<void> save_direct_rules(const DirectRules& rules, const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty parent, and a path that ends in a slash has no file name; both
  // are refused before a folder is created.
  if (folder.empty() || !path.has_filename()) return fail("Нет каталога правил");
  if (Result<void> made = platform::create_folders(folder, 0777); !made) return made;
  return platform::write_file_atomically(path, settings::serialize_direct_rules(rules), 0600, true);
}

}  // namespace brivel::domain_routing
