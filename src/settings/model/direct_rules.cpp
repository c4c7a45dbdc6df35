#include "settings/model/direct_rules.h"

#include <fmt/core.h>

#include "core/json_writer.h"
#include "core/text.h"

namespace brivel::settings {
namespace {

void write_rules(const DirectRules& rules, json::Writer& writer) {
  writer.begin_object();
  writer.key("zones");
  writer.begin_array();
  for (const std::string& zone : rules.zones) writer.string(zone);
  writer.end_array();
  writer.key("sites");
  writer.begin_array();
  for (const std::string& site : rules.sites) writer.string(site);
  writer.end_array();
  writer.key("ips");
  writer.begin_array();
  for (const Ipv4Address& address : rules.ips) writer.string(address.text());
  writer.end_array();
  writer.end_object();
}

}  // namespace

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  std::optional<std::uint32_t> value = text::parse_ipv4(text);
  if (!value) return std::nullopt;
  return Ipv4Address(*value);
}

std::string Ipv4Address::text() const {
  return fmt::format("{}.{}.{}.{}", value_ >> 24, (value_ >> 16) & 0xFF, (value_ >> 8) & 0xFF, value_ & 0xFF);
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
