/*
 * Names the client behind a VPN tunnel by comparing ids found in the dynamic store with a
 * catalogue embedded as JSON. Identification goes from interface to service id, then to the ids
 * recorded in that service's entities, and finally to the catalogue entry that matches them. An
 * ambiguous answer at either end, two services on one interface or two matching entries, gives no
 * client instead of a guess. The parsed catalogue is the only shared state and does not change
 * after its first use.
 */
#include "network/vpn_clients/vpn_catalogue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "network/dynamic_store.h"

namespace brivel::network {
namespace {

// Ids here also match longer observed ids that continue after a dot. Two entries must therefore
// not have ids where one is a dotted prefix of the other, or a tunnel could match both and stay
// unnamed. "services" and "providers" may be left out.
constexpr std::string_view kCatalogue = R"([
  {
    "name": "КриптоПро NGate",
    "services": [
      "NGateClient"
    ],
    "app_ids": [
      "ru.cryptopro.ngateclient"
    ]
  },
  {
    "name": "Cisco AnyConnect",
    "app_ids": [
      "com.cisco.secureclient.gui",
      "com.cisco.anyconnect.gui",
      "com.cisco.anyconnect"
    ],
    "providers": [
      "com.cisco.secureclient",
      "com.cisco.anyconnect"
    ]
  },
  {
    "name": "AmneziaVPN",
    "app_ids": [
      "com.yourcompany.AmneziaVPN",
      "org.amnezia.AmneziaVPN"
    ]
  },
  {
    "name": "FortiClient",
    "app_ids": [
      "com.fortinet.FortiClient"
    ],
    "providers": [
      "com.fortinet.forticlient"
    ]
  },
  {
    "name": "GlobalProtect",
    "app_ids": [
      "com.paloaltonetworks.GlobalProtect.client"
    ],
    "providers": [
      "com.paloaltonetworks.GlobalProtect"
    ]
  },
  {
    "name": "Ivanti Secure Access",
    "app_ids": [
      "net.pulsesecure.Pulse-Secure"
    ],
    "providers": [
      "net.pulsesecure"
    ]
  },
  {
    "name": "WireGuard",
    "app_ids": [
      "com.wireguard.macos"
    ]
  },
  {
    "name": "Tailscale",
    "app_ids": [
      "io.tailscale.ipn.macsys",
      "io.tailscale.ipn.macos"
    ]
  },
  {
    "name": "Viscosity",
    "app_ids": [
      "com.viscosityvpn.Viscosity"
    ]
  },
  {
    "name": "Tunnelblick",
    "app_ids": [
      "net.tunnelblick.tunnelblick"
    ]
  },
  {
    "name": "Zscaler Client Connector",
    "app_ids": [
      "com.zscaler.tray"
    ],
    "providers": [
      "com.zscaler.zscaler"
    ]
  }
])";

constexpr std::size_t kMaxObservedId = 200;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lowers both sides, so catalogue ids may keep their usual capitals, as in
// "com.fortinet.FortiClient".
bool ascii_equal_lower(std::string_view observed, std::string_view catalogue) {
  if (observed.size() != catalogue.size()) return false;
  for (std::size_t i = 0; i < observed.size(); ++i) {
    if (ascii_lower(observed[i]) != ascii_lower(catalogue[i])) return false;
  }
  return true;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// An absent list matches nothing, the same as an empty one.
template <class Pred>
bool any_of_optional(const std::optional<std::vector<std::string>>& list, Pred pred) {
  if (!list) return false;
  for (const std::string& item : *list) {
    if (pred(item)) return true;
  }
  return false;
}

// Any one of three kinds of id is enough. Service ids must be exactly equal, including case, while
// provider and application ids use the dotted match against what was observed.
bool entry_matches(const Entry& entry, std::string_view service_id, const std::vector<std::string>& observed) {
  const auto dotted = [&](const std::string& id) { return match_dotted_id(observed, id); };
  return any_of_optional(entry.services, [&](const std::string& id) { return id == service_id; }) ||
         any_of_optional(entry.providers, dotted) ||
         std::any_of(entry.app_ids.begin(), entry.app_ids.end(), dotted);
}

// The ids the service's entities record about the client that made the tunnel.
std::vector<std::string> observe_service_ids(std::string_view service_id) {
  std::vector<std::string> observed;
  // The order of these keys, and of the fields below, decides the order of the result, which
  // becomes `app_ids` for a client that is not in the catalogue. The empty suffix reads the
  // service's own entity.
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"Setup", "/Interface"}, {"Setup", "/VPN"}, {"State", "/VPN"}, {"State", ""}};
  for (const auto& [prefix, suffix] : keys) {
    Result<std::optional<plist::Value>> value =
        copy_store_value(fmt::format("{}:/Network/Service/{}{}", prefix, service_id, suffix));
    // An entity that is unreadable, absent or not a dictionary is skipped, since the others may
    // still identify the client.
    if (!value || !*value || (*value)->as_dictionary() == nullptr) continue;
    for (std::string_view field : {"ProviderBundleIdentifier", "PluginType", "SubType"}) {
      const plist::Value* found = (*value)->find(field);
      const std::string* id = found == nullptr ? nullptr : found->as_string();
      // Filters out values that do not look like bundle ids, for instance a plain word without
      // dots. Otherwise they could end up as the ids of an unnamed client.
      if (id == nullptr || !is_observable_id(*id)) continue;
      // The same id often appears in several entities; a linear search is enough for at most
      // twelve values and keeps the first-seen order.
      if (std::find(observed.begin(), observed.end(), *id) == observed.end()) observed.push_back(*id);
    }
  }
  return observed;
}

}  // namespace

std::string_view vpn_catalogue_text() { return kCatalogue; }

Result<std::vector<Entry>> parse_vpn_catalogue(std::string_view text) { return json::read_record<std::vector<Entry>>(text); }

const std::vector<Entry>& init_vpn_catalogue() {
  // A function-local static: one initialisation that other threads wait for.
  static const std::vector<Entry> catalogue = [] {
    Result<std::vector<Entry>> parsed = parse_vpn_catalogue(kCatalogue);
    // The input is a constant of the program, so a failure would repeat on each start and no
    // caller could recover from it.
    if (!parsed) {
      std::fputs("Некорректный каталог VPN\n", stderr);
      std::abort();
    }
    return std::move(*parsed);
  }();
  return catalogue;
}

std::optional<VpnClient> find_catalogue_client(std::string_view name) {
  for (const Entry& entry : init_vpn_catalogue()) {
    if (entry.name == name) return VpnClient{entry.name, entry.app_ids};
  }
  return std::nullopt;
}

// For the catalogue id "com.cisco.anyconnect", the observed "com.cisco.anyconnect.gui" matches,
// but "com.cisco.anyconnectx" does not, because the character right after the prefix must be a
// dot.
bool match_dotted_id(const std::vector<std::string>& observed, std::string_view catalogue_id) {
  for (std::string_view id : observed) {
    if (ascii_equal_lower(id, catalogue_id)) return true;
    // The size check comes first, so the index is in range; an id of equal length was already
    // handled above.
    if (id.size() > catalogue_id.size() && id[catalogue_id.size()] == '.' &&
        ascii_equal_lower(id.substr(0, catalogue_id.size()), catalogue_id)) {
      return true;
    }
  }
  return false;
}

bool is_observable_id(std::string_view id) {
  if (id.size() > kMaxObservedId || std::count(id.begin(), id.end(), '.') < 2) return false;
  // Counts the characters in the current label. A zero at a dot or at the end means an empty
  // label, so "com..app" and "com.example.app." are both rejected.
  std::size_t label = 0;
  for (char c : id) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (is_label_char(c)) {
      ++label;
    } else {
      return false;
    }
  }
  return label > 0;
}

std::optional<VpnClient> match_vpn_client(std::string_view service_id, const std::vector<std::string>& observed) {
  const Entry* found = nullptr;
  // The loop does not stop at the first match, because only a full pass can show that no second
  // entry also claims the tunnel.
  for (const Entry& entry : init_vpn_catalogue()) {
    if (!entry_matches(entry, service_id, observed)) continue;
    if (found != nullptr) return std::nullopt;  // two clients claim the tunnel: name neither
    found = &entry;
  }
  if (found != nullptr) return VpnClient{found->name, found->app_ids};
  if (observed.empty()) return std::nullopt;
  // An empty name marks a client outside the catalogue, while its observed ids are still passed
  // on.
  return VpnClient{"", observed};
}

// Each failed step gives no client and no reason, so a caller cannot tell a store failure from an
// unknown tunnel.
std::optional<VpnClient> identify_vpn_client(std::string_view interface) {
  Result<std::vector<std::string>> keys = list_service_ipv4_states();
  if (!keys) return std::nullopt;
  std::optional<std::string> service_id = find_service_by_interface(*keys, interface);
  if (!service_id) return std::nullopt;
  // A second service on the same interface leaves the tunnel's owner unclear.
  const std::string own_key = fmt::format("State:/Network/Service/{}/IPv4", *service_id);
  // Searching again without the service's own key reveals a second owner. The key built above must
  // have exactly the form of the listed keys, or the service would find itself and never be
  // identified.
  std::vector<std::string> others;
  for (const std::string& key : *keys) {
    if (key != own_key) others.push_back(key);
  }
  if (find_service_by_interface(others, interface)) return std::nullopt;
  return match_vpn_client(*service_id, observe_service_ids(*service_id));
}

}  // namespace brivel::network
