/*
 * Reads and writes DirectRules as JSON and converts IPv4 addresses between dotted text and one
 * 32-bit number. The pretty and compact writers share one record declaration, so they differ in
 * layout only. Reading reaches the address codec below through the same declaration.
 */
#include "settings/model/direct_rules.h"

#include <array>

#include "core/json_writer.h"
#include "core/text.h"

namespace brivel::settings {
namespace {

void write_rules(const DirectRules& rules, json::Writer& writer) { json::write(writer, rules); }

}  // namespace

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  std::optional<std::array<std::uint8_t, 4>> octets = text::parse_ipv4(text);
  if (!octets) return std::nullopt;
  const auto& o = *octets;
  return Ipv4Address(std::uint32_t{o[0]} << 24 | std::uint32_t{o[1]} << 16 | std::uint32_t{o[2]} << 8 | o[3]);
}

std::string Ipv4Address::text() const {
  // Each cast keeps the low eight bits of the shifted value, which undoes the packing in parse().
  return text::format_ipv4({static_cast<std::uint8_t>(value_ >> 24), static_cast<std::uint8_t>(value_ >> 16),
                            static_cast<std::uint8_t>(value_ >> 8), static_cast<std::uint8_t>(value_)});
}

bool direct_rules_equal(const DirectRules& a, const DirectRules& b) { return a == b; }

void write_direct_rules_pretty(const DirectRules& rules, std::string& out, int level) {
  json::Writer writer(out, json::Style::Pretty, level);
  write_rules(rules, writer);
}

void write_direct_rules_compact(const DirectRules& rules, std::string& out) {
  json::Writer writer(out, json::Style::Compact);
  write_rules(rules, writer);
}

std::string serialize_direct_rules(const DirectRules& rules) {
  std::string out;
  write_direct_rules_pretty(rules, out, 0);
  return out;
}

}  // namespace brivel::settings

namespace brivel::settings {

Result<DirectRules> parse_direct_rules(std::string_view bytes) { return json::read_record<DirectRules>(bytes); }

}  // namespace brivel::settings

namespace brivel::json {

bool Codec<settings::Ipv4Address>::read(Reader& r, settings::Ipv4Address& out) {
  std::string text;
  if (!Codec<std::string>::read(r, text)) return false;
  std::optional<settings::Ipv4Address> address = settings::Ipv4Address::parse(text);
  if (!address) {
    // A well-formed JSON string can still be a bad address, so the error is raised here and then
    // given its position in the input.
    r.custom_error("invalid IPv4 address syntax");
    return r.fix_position();
  }
  // Assigned only after both checks, so a failed read leaves `out` as it was.
  out = *address;
  return true;
}

}  // namespace brivel::json
