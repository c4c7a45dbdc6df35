#pragma once
// Journal: the switch journal ("state.json" in the per-user journal folder) in which the root side
// writes down each change it makes to the Mac's network configuration before making it, so that a
// rollback undoes exactly that. Plain value; the journal store owns the file and its lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "core/plist.h"
#include "settings/model/service.h"

namespace brivel::settings {

// The stages of a switch, as `phase` holds them.
namespace phase {
inline constexpr std::string_view kPreparing = "preparing";
inline constexpr std::string_view kAwaitingAmnezia = "awaiting_amnezia";
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kAutomatic = "automatic";
inline constexpr std::string_view kCorporateDns = "corporate-dns";
inline constexpr std::string_view kRestoring = "restoring";
inline constexpr std::string_view kOff = "off";
}  // namespace phase

// One address added to a pf table of AmneziaVPN's anchors.
struct PfEntry {
  std::string anchor;  // "amn/110.allowNets" or "amn/310.blockDNS"
  std::string table;   // "allownets" or "dnsaddr"
  std::string ip;

  bool operator==(const PfEntry&) const = default;
};

struct Journal {
  std::uint32_t version = 1;
  std::uint32_t uid = 0;
  config::Config config;
  Service service;
  std::string gateway;
  std::string interface;
  std::vector<std::string> routes;
  std::map<std::string, std::vector<std::string>> route_flags;  // written in key byte order
  std::vector<PfEntry> pf_entries;
  std::map<std::string, std::vector<std::string>> login_mappings;
  bool hosts_flush_pending = false;
  std::optional<std::string> hosts_pending_before;
  std::string hosts_before;
  std::string hosts_after;
  std::optional<plist::Value> dns_before;
  bool dns_removed = false;
  bool dns_flush_pending = false;
  std::string phase;
  bool preserve_cisco_on_failure = false;
  bool scoped_default_added = false;

  bool operator==(const Journal&) const = default;
};

inline const auto& json_record(const PfEntry*) {
  using namespace json;
  static const auto layout = record<PfEntry>("PfEntry", Unknown::Ignore, field("anchor", &PfEntry::anchor),
                                           field("table", &PfEntry::table), field("ip", &PfEntry::ip));
  return layout;
}

inline const auto& json_record(const Journal*) {
  using namespace json;
  using J = Journal;
  static const auto layout = record<J>(
      "Journal", Unknown::Ignore, field("version", &J::version), field("uid", &J::uid),
      field("config", &J::config), field("service", &J::service), field("gateway", &J::gateway),
      field("interface", &J::interface), field("routes", &J::routes),
      field("route_flags", &J::route_flags).or_default(), field("pf_entries", &J::pf_entries),
      field("login_mappings", &J::login_mappings).or_default(),
      field("hosts_flush_pending", &J::hosts_flush_pending).or_default(),
      field("hosts_pending_before", &J::hosts_pending_before).or_default(),
      field("hosts_before", &J::hosts_before), field("hosts_after", &J::hosts_after),
      field("dns_before", &J::dns_before).or_default(), field("dns_removed", &J::dns_removed),
      field("dns_flush_pending", &J::dns_flush_pending).or_default(), field("phase", &J::phase),
      field("preserve_cisco_on_failure", &J::preserve_cisco_on_failure).or_default(),
      field("scoped_default_added", &J::scoped_default_added).or_default());
  return layout;
}

// A new journal: empty lists and maps, both hosts texts equal to `hosts`, phase "preparing".
Journal new_journal(std::uint32_t uid, config::Config config, Service service, std::string gateway,
                    std::string interface, std::string hosts);

Result<Journal> parse_journal(std::string_view bytes);
// The 20 keys in declared order, pretty, no line feed at the end.
std::string serialize_journal(const Journal& journal);

}  // namespace brivel::settings
