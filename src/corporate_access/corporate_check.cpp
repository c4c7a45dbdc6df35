/*
 * Prepares the input for a check of the active profile's corporate resources: which addresses to
 * test, by which route each is expected to go, and over which connection. Each address starts as
 * direct or Cisco from the saved routing status. If any needs Cisco, a connected session is looked
 * up, and without one those addresses move to the corporate route and the network found through
 * its DNS is used instead. An absent connection is a normal result, not an error.
 */
#include "corporate_access/corporate_check.h"

#include <algorithm>

#include "core/product.h"
#include "network/amnezia_tunnel.h"
#include "network/routing_facts.h"
#include "platform/sysroot_files.h"
#include "profiles/profile_store.h"

namespace brivel::corporate_access {
namespace {

// Decides whether the saved status may be used to call a route direct. It must come from this same
// program version, be ready and carry applied rules.
bool status_trusted(const settings::Status& status, std::uint64_t now_seconds) {
  if (status.version != kVersion || !status.ready || !status.applied_rules) return false;
  // The first test also guards the unsigned subtraction, which would wrap to a huge age for a
  // status stamped in the future. An age of exactly kStatusFreshSeconds still counts as fresh.
  if (now_seconds < status.updated_at || now_seconds - status.updated_at > kStatusFreshSeconds) return false;
  return status.public_zones_active || !status.corporate_blocking.has_value();
}

// The connected Cisco session of the profile; every failure on the way is no session.
std::optional<network::CiscoSession> connected_cisco(const config::Config& profile) {
  Result<std::optional<settings::Service>> service = network::find_cisco_service(profile);
  if (!service || !*service) return std::nullopt;
  return network::read_cisco_session(**service);
}

Result<std::optional<network::CiscoSession>> corporate_network(const config::Config& profile) {
  // Failing to learn this interface is an error, unlike a failed DNS read below, which counts as
  // no network found.
  Result<std::optional<std::string>> amnezia = network::amnezia_interface();
  if (!amnezia) return fail(amnezia.error());
  std::optional<std::string_view> ignored;
  // ignored only views the string inside amnezia, which must therefore outlive the DNS call.
  if (*amnezia) ignored = **amnezia;
  Result<std::optional<network::CorporateNetwork>> found =
      network::read_corporate_dns(profile.corporate_resources, ignored);
  if (!found || !*found) return std::optional<network::CiscoSession>();
  return std::optional<network::CiscoSession>(
      network::CiscoSession{(*found)->interface, "", (*found)->interface, (*found)->servers, true});
}

}  // namespace

bool corporate_access_input_equal(const CorporateCheckInput& a, const CorporateCheckInput& b) { return a == b; }

std::vector<ResourceTarget> initial_resource_states(const std::vector<ResourceAddress>& addresses,
                                                    const settings::Status& status, std::uint64_t now_seconds) {
  const bool trusted = status_trusted(status, now_seconds);
  std::vector<ResourceTarget> targets;
  for (const ResourceAddress& address : addresses) {
    // trusted must come first: it guarantees that applied_rules holds a value before it is
    // dereferenced. Without a trusted status every address starts as Cisco.
    const bool direct =
        trusted && network::routes_direct(address.host, *status.applied_rules, status.direct_conflicts);
    targets.push_back(ResourceTarget{address, direct ? ResourceRoute::Direct : ResourceRoute::Cisco});
  }
  return targets;
}

Result<CorporateCheckInput> prepare_corporate_check(std::uint64_t now_seconds) {
  Result<std::filesystem::path> folder = profiles::user_data_dir();
  if (!folder) return fail(folder.error());
  const std::filesystem::path file = *folder / profiles::kProfilesFile;
  Result<bool> exists = platform::path_exists(file);
  if (!exists) return fail(exists.error());
  CorporateCheckInput input;
  // With no profiles file the input stays empty, which is success rather than failure.
  if (!*exists) return input;
  Result<profiles::Profiles> store = profiles::read_profiles_file(file);
  if (!store) return fail(store.error());
  // The reader checked the list's shape, the active index among it.
  if (store->active >= store->items.size()) return fail("Активный профиль не найден");
  const profiles::NamedProfile* active = &store->items[store->active];
  input.profile_name = active->name;
  Result<std::vector<ResourceAddress>> addresses = profiles::parse_resource_checks(active->resource_checks);
  if (!addresses) return fail(addresses.error());
  if (addresses->empty()) return input;
  input.targets = initial_resource_states(*addresses, network::read_routing_status(), now_seconds);

  const auto routed_cisco = [](const ResourceTarget& target) { return target.route == ResourceRoute::Cisco; };
  // When every address is direct, or there are none, no session lookup is needed.
  if (std::none_of(input.targets.begin(), input.targets.end(), routed_cisco)) return input;
  input.connection = connected_cisco(active->config);
  if (input.connection) return input;
  // Only Cisco targets are relabelled; direct ones keep their route. This happens before the
  // network is looked up, so targets stay corporate even when none is found and connection is
  // empty.
  for (ResourceTarget& target : input.targets) {
    if (routed_cisco(target)) target.route = ResourceRoute::Corporate;
  }
  Result<std::optional<network::CiscoSession>> corporate = corporate_network(active->config);
  if (!corporate) return fail(corporate.error());
  input.connection = std::move(*corporate);
  return input;
}

}  // namespace brivel::corporate_access
