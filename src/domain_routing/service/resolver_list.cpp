/*
 * Cuts a resolver listing into ever smaller views: a section, its resolver blocks, then the fields
 * inside a block. These views point into the string passed in, so that string has to outlive them,
 * while normalize_resolver_domain and read_resolver_list return strings of their own.
 */
#include "domain_routing/service/resolver_list.h"

#include <charconv>

#include <fmt/core.h>

#include "control/tool_runner.h"
#include "network/text_lines.h"
#include "platform/tools.h"

namespace brivel::domain_routing::service {

std::string_view section_before(std::string_view text, std::string_view heading) {
  return text.substr(0, text.find(heading));
}

std::string_view scoped_section(std::string_view text) {
  const std::size_t start = text.find(kScopedHeading);
  if (start == std::string_view::npos) return {};
  // The found heading has to be cut off before looking for the next one. It starts with
  // kAnyOtherHeading itself, so a search from its first character would match at 0 and give an
  // empty section.
  text.remove_prefix(start + kScopedHeading.size());
  return section_before(text, kAnyOtherHeading);
}

std::vector<std::string_view> resolver_blocks(std::string_view section) {
  constexpr std::string_view kMarker = "resolver #";
  std::vector<std::string_view> blocks;
  std::size_t at = section.find(kMarker);
  while (at != std::string_view::npos) {
    const std::size_t start = at + kMarker.size();
    // The next marker is found before the block is stored because it marks where this block ends;
    // the last block runs to the end of the section.
    at = section.find(kMarker, start);
    blocks.push_back(section.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
  }
  return blocks;
}

std::optional<std::string_view> block_field(std::string_view block, std::string_view key) {
  return network::find_field_value(block, key);
}

std::vector<std::string_view> block_nameservers(std::string_view block) {
  std::vector<std::string_view> servers;
  for (std::size_t index = 0;; ++index) {
    std::optional<std::string_view> server = block_field(block, fmt::format("nameserver[{}]", index));
    if (!server) return servers;
    servers.push_back(*server);
  }
}

std::string normalize_resolver_domain(std::string_view domain) {
  while (domain.ends_with('.')) domain.remove_suffix(1);
  std::string lowered(domain);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

bool port_reads_as(std::string_view value, unsigned number) {
  if (value.starts_with('+')) value.remove_prefix(1);
  // Only one sign is dropped, so "+53" reads as 53 while "++53" and a lone "+" fail here.
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return false;
  unsigned parsed = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  return ec == std::errc() && end == value.data() + value.size() && parsed == number;
}

Result<std::string> read_resolver_list() { return control::run_tool_text(tools::kScutil, {"--dns"}); }

}  // namespace brivel::domain_routing::service
