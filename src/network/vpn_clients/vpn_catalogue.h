#pragma once
// The built-in catalogue of VPN clients that puts a name (and an icon) on a VPN tunnel that is not
// the profile's Cisco connection, and the identification of such a tunnel's client from the ids the
// system records for its network service. The catalogue is parsed once per process and then read by
// any thread without locks.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_record.h"

namespace brivel::network {

struct Entry {
  std::string name;
  std::optional<std::vector<std::string>> services;  // network service ids
  std::vector<std::string> app_ids;                  // application bundle ids
  std::optional<std::vector<std::string>> providers;  // VPN provider bundle ids

  bool operator==(const Entry&) const = default;
};

inline const auto& json_record(const Entry*) {
  using namespace json;
  static const auto layout = record<Entry>(
      "Entry", Unknown::Ignore, field("name", &Entry::name), field("services", &Entry::services).omit_if_empty(),
      field("app_ids", &Entry::app_ids), field("providers", &Entry::providers).omit_if_empty());
  return layout;
}

struct VpnClient {
  std::string name;  // empty for a client that is not in the catalogue
  std::vector<std::string> app_ids;

  bool operator==(const VpnClient&) const = default;
};

// The catalogue's text as compiled into the program.
std::string_view vpn_catalogue_text();
Result<std::vector<Entry>> parse_vpn_catalogue(std::string_view text);
// Parsed on first use; a catalogue that does not parse is a defect of the build and ends the program.
const std::vector<Entry>& init_vpn_catalogue();

// The first entry named exactly `name`.
std::optional<VpnClient> find_catalogue_client(std::string_view name);

// Some observed id, ASCII letters lowered, equals `catalogue_id` lowered or begins with it and a dot.
bool match_dotted_id(const std::vector<std::string>& observed, std::string_view catalogue_id);

// A plausible bundle id: at most 200 bytes, two dots or more, labels of ASCII letters, digits, "-".
bool is_observable_id(std::string_view id);

// The client of a tunnel whose service is `service_id` and whose service entities gave `observed`
// ids: the one matching entry; none when two entries match; an unnamed client of the observed ids
// when none does (none when nothing was observed).
std::optional<VpnClient> match_vpn_client(std::string_view service_id, const std::vector<std::string>& observed);

// The client of the VPN tunnel on `interface`, from its service's entities in the dynamic store.
std::optional<VpnClient> identify_vpn_client(std::string_view interface);

}  // namespace brivel::network
