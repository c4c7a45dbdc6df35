/*
 * Narrows the DNS entry that macOS's dynamic store holds for the corporate VPN's service, so that
 * it answers for named domains and work zones only, and later puts the original entry back.
 * Applying finds the one matching service, journals its IPv4 state with the original and the
 * narrowed entry, then writes and reads the result back. Restoring works from that journal alone.
 * Before either direction writes, the live store is compared with the journaled values, so an
 * entry that something else has changed is not overwritten. The journal holds a single scope, so
 * an old one must be undone before another is recorded.
 */
#include "domain_routing/service/dns_scope.h"

#include <algorithm>

#include <fmt/core.h>

#include "core/json.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/rule_domain.h"
#include "domain_routing/service/routing_journal.h"
#include "network/dynamic_store.h"
#include "platform/files.h"

namespace brivel::domain_routing::service {
namespace {

constexpr std::string_view kServicePrefix = "State:/Network/Service/";

// Compares by meaning, not by text: 1 equals 1.0, and member order in objects is ignored, while
// arrays must match in order. Two integers are compared as integers because a double would merge
// large neighbours such as 2^53 and 2^53 + 1.
bool same_json(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_integer() && b.is_integer()) return a.as_i64() == b.as_i64() && a.as_u64() == b.as_u64();
    return a.as_double() == b.as_double();
  }
  if (a.kind() != b.kind()) return false;
  if (const json::Array* left = a.as_array()) {
    const json::Array& right = *b.as_array();
    return std::equal(left->begin(), left->end(), right.begin(), right.end(), same_json);
  }
  if (const json::Object* left = a.as_object()) {
    const json::Object& right = *b.as_object();
    if (left->size() != right.size()) return false;
    // With equal sizes, finding each left member on the right is enough; no second pass the other
    // way is needed.
    return std::all_of(left->begin(), left->end(), [&](const auto& member) {
      const json::Value* other = right.find(member.key);
      return other != nullptr && same_json(member.value, *other);
    });
  }
  return a == b;
}

// A missing or non-string name counts as no match, not as an error.
bool interface_is(const plist::Value& ipv4, std::string_view interface) {
  const plist::Value* name = ipv4.find("InterfaceName");
  const std::string* text = name != nullptr ? name->as_string() : nullptr;
  return text != nullptr && *text == interface;
}

// An empty `servers` list is true for whatever addresses are given.
bool all_among(const std::vector<std::string>& servers, const std::vector<std::string>& addresses) {
  return std::all_of(servers.begin(), servers.end(), [&](const std::string& server) {
    return std::find(addresses.begin(), addresses.end(), server) != addresses.end();
  });
}

// The service's DNS entry is present and equal to `expected`.
Result<bool> service_dns_is(std::string_view service, const plist::Value& expected) {
  // A missing entry gives false; only a failed read is an error. Callers rely on the difference:
  // false means the state has moved on, an error stops them.
  Result<std::optional<plist::Value>> entry = network::copy_store_value(service_dns_key(service));
  if (!entry) return fail(entry.error());
  return *entry && same_store_value(**entry, expected);
}

// These are all the match domains of the narrowed entry: names it already had as well as the added
// work zones.
std::set<std::string> applied_domains(const plist::Value& applied) {
  const std::vector<std::string> domains = dictionary_strings(applied, "SupplementalMatchDomains");
  return {domains.begin(), domains.end()};
}

// A snapshot taken by separate store reads, so its parts may be out of date by the time it is
// used; apply_dns_scope checks them again before writing.
struct Candidate {
  std::string service;
  plist::Value ipv4;
  plist::Value original;
  plist::Value applied;
};

// Returns nullopt when no service fits. The loop goes on after a match so that a second one is
// noticed: choosing between two would be a guess, so it fails instead.
Result<std::optional<Candidate>> find_scope_candidate(const CorporateDns& corporate,
                                                      const std::set<std::string>& zones) {
  Result<std::vector<std::string>> keys = network::list_service_ipv4_states();
  if (!keys) return fail(keys.error());
  std::optional<Candidate> found;
  for (const std::string& key : *keys) {
    if (!key.starts_with(kServicePrefix)) continue;
    const std::string_view rest = std::string_view(key).substr(kServicePrefix.size());
    // "State:/Network/Service/ABC/IPv4" leaves "ABC/IPv4", and the cut at the slash gives "ABC".
    const std::string service(rest.substr(0, rest.find('/')));
    if (!valid_service_id(service)) continue;
    Result<std::optional<plist::Value>> ipv4 = network::copy_store_value(key);
    if (!ipv4) return fail(ipv4.error());
    if (!*ipv4 || !interface_is(**ipv4, corporate.interface)) continue;
    Result<std::optional<plist::Value>> entry = network::copy_store_value(service_dns_key(service));
    if (!entry) return fail(entry.error());
    if (!*entry) continue;
    // When the corporate servers are known, the entry must list each of them; extra addresses in
    // the entry are allowed.
    if (!corporate.servers.empty() && !all_among(corporate.servers, dictionary_strings(**entry, "ServerAddresses"))) {
      continue;
    }
    std::optional<plist::Value> applied = scope_service_dns(**entry, zones);
    if (!applied) continue;
    if (found) return fail("Найдено несколько источников DNS по умолчанию для корпоративного VPN");
    found = Candidate{service, std::move(**ipv4), std::move(**entry), std::move(*applied)};
  }
  return found;
}

// The journaled scope still holds for this connection and these zones, and the store shows it.
Result<bool> scope_still_in_force(const settings::Scope& scope, const CorporateDns& corporate,
                                  const std::set<std::string>& zones) {
  if (!interface_is(scope.ipv4, corporate.interface) || !dns_has_addresses(corporate.servers, scope)) return false;
  // The narrowed entry is computed again from the journaled original, so a changed rule set shows
  // up as a difference: if a zone was added since, the result no longer equals `applied` and the
  // scope has to be redone.
  std::optional<plist::Value> narrowed = scope_service_dns(scope.original, zones);
  if (!narrowed || !same_store_value(*narrowed, scope.applied)) return false;
  Result<bool> unchanged = scope_ipv4_unchanged(scope);
  if (!unchanged || !*unchanged) return unchanged;
  return service_dns_is(scope.service, scope.applied);
}

}  // namespace

// The id becomes part of a store key, and since '/' is not accepted it stays one path component.
// 128 characters pass, 129 do not.
bool valid_service_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::string service_dns_key(std::string_view service) { return fmt::format("{}{}/DNS", kServicePrefix, service); }
std::string service_ipv4_key(std::string_view service) { return fmt::format("{}{}/IPv4", kServicePrefix, service); }

std::vector<std::string> dictionary_strings(const plist::Value& value, std::string_view key) {
  return network::string_array_field(value, key);
}

bool same_store_value(const plist::Value& a, const plist::Value& b) {
  return same_json(plist::to_json(a), plist::to_json(b));
}

// A zone that is also listed as direct is left out: corporate {a.example, b.example} with direct
// {b.example} gives {a.example}.
std::set<std::string> scope_work_zones(const RoutingRules& rules) {
  std::set<std::string> zones;
  for (const std::string& zone : rules.corporate_zones) {
    // Only names go into the system's DNS configuration, whatever a caller's rule set holds.
    if (!rules.direct.zones.contains(zone) && valid_zone_name(zone)) zones.insert(zone);
  }
  return zones;
}

// Reads nothing but its arguments, and the same input gives the same list in the same order.
// scope_still_in_force depends on that, since arrays are compared in order.
std::optional<plist::Value> scope_service_dns(const plist::Value& entry, const std::set<std::string>& work_zones) {
  if (entry.as_dictionary() == nullptr) return std::nullopt;
  const std::vector<std::string> domains = dictionary_strings(entry, "SupplementalMatchDomains");
  if (std::find(domains.begin(), domains.end(), "") == domains.end()) return std::nullopt;
  plist::Array narrowed;
  for (const std::string& domain : domains) {
    if (!domain.empty()) narrowed.emplace_back(domain);
  }
  // Existing names come first, then the missing zones in ascending order: corp.example in the
  // entry with zones {corp.example, dev.example} gives corp.example, dev.example, with no repeat.
  for (const std::string& zone : work_zones) {
    if (std::find(domains.begin(), domains.end(), zone) == domains.end()) narrowed.emplace_back(zone);
  }
  plist::Value applied = entry;
  applied.set("SupplementalMatchDomains", plist::Value(std::move(narrowed)));
  // The orders run parallel to the match domains, one for each, so the old list would no longer
  // line up with the new domains.
  std::erase_if(*applied.as_dictionary(), [](const auto& member) { return member.first == "SupplementalMatchOrders"; });
  // Keeps the match domains out of the resolver's search list; they only select which names go to
  // these servers.
  applied.set("SupplementalMatchDomainsNoSearch", plist::Value(1));
  return applied;
}

bool dns_has_addresses(const std::vector<std::string>& servers, const settings::Scope& scope) {
  return all_among(servers, dictionary_strings(scope.original, "ServerAddresses"));
}

// No journal is a normal nullopt, but an unreadable one is an error, so both applying and
// restoring stop before they touch the store.
Result<std::optional<settings::Scope>> read_dns_scope_journal() {
  const std::filesystem::path path = routing_file_on_disk(kDnsScopeFile);
  Result<bool> exists = entry_exists(path);
  if (!exists) return fail(exists.error());
  if (!*exists) return std::optional<settings::Scope>();
  Result<std::string> bytes = platform::read_regular_file(path);
  if (!bytes) return fail(bytes.error());
  Result<settings::Scope> scope = settings::parse_scope(*bytes);
  if (!scope) return fail(scope.error());
  // The id comes from disk and is about to be built into store keys, so it is checked like one
  // taken from the store.
  if (!valid_service_id(scope->service)) return fail("Некорректная служба в журнале DNS");
  return std::optional<settings::Scope>(std::move(*scope));
}

Result<bool> scope_ipv4_unchanged(const settings::Scope& scope) {
  Result<std::optional<plist::Value>> ipv4 = network::copy_store_value(service_ipv4_key(scope.service));
  if (!ipv4) return fail(ipv4.error());
  return *ipv4 && same_store_value(**ipv4, scope.ipv4);
}

// Puts the original back only if the service's IPv4 state is as journaled and its DNS still equals
// `applied`. Otherwise the store is left alone and just the journal goes. On any error the journal
// stays, so a later call can try again.
Result<void> restore_dns_scope() {
  Result<std::optional<settings::Scope>> scope = read_dns_scope_journal();
  if (!scope) return fail(scope.error());
  if (!*scope) return {};
  Result<bool> unchanged = scope_ipv4_unchanged(**scope);
  if (!unchanged) return fail(unchanged.error());
  if (*unchanged) {
    Result<bool> ours = service_dns_is((*scope)->service, (*scope)->applied);
    if (!ours) return fail(ours.error());
    if (*ours) {
      const std::string key = service_dns_key((*scope)->service);
      if (Result<void> set = network::set_store_value(key, (*scope)->original); !set) return fail(set.error());
      // Success means that the narrowed entry is gone, not that the original is there: another
      // writer may have replaced it in the meantime.
      Result<bool> still = service_dns_is((*scope)->service, (*scope)->applied);
      if (!still) return fail(still.error());
      if (*still) return fail("macOS не подтвердила восстановление DNS");
    }
  }
  if (Result<void> removed = remove_file_if_exists(routing_file_on_disk(kDnsScopeFile)); !removed) {
    return fail(std::move(removed.error()).context("Не удалось очистить журнал области DNS"));
  }
  return {};
}

// Returns the domains now in force, or nullopt when no scope is. Repeating the call with nothing
// changed ends at the in-force check and writes nothing.
Result<std::optional<std::set<std::string>>> apply_dns_scope(const std::optional<CorporateDns>& corporate,
                                                             const RoutingRules& rules) {
  using Applied = std::optional<std::set<std::string>>;
  if (!corporate || !corporate->discovered) {
    if (Result<void> restored = restore_dns_scope(); !restored) return fail(restored.error());
    return Applied();
  }
  const std::set<std::string> zones = scope_work_zones(rules);

  Result<std::optional<settings::Scope>> journaled = read_dns_scope_journal();
  if (!journaled) return fail(journaled.error());
  if (*journaled) {
    Result<bool> in_force = scope_still_in_force(**journaled, *corporate, zones);
    if (!in_force) return fail(in_force.error());
    if (*in_force) return Applied(applied_domains((*journaled)->applied));
    // This must come before the search: a narrowed entry no longer qualifies for narrowing, so
    // find_scope_candidate would pass over the service. The new journal would also overwrite the
    // only copy of the original.
    if (Result<void> restored = restore_dns_scope(); !restored) return fail(restored.error());
  }

  Result<std::optional<Candidate>> candidate = find_scope_candidate(*corporate, zones);
  if (!candidate) return fail(candidate.error());
  if (!*candidate) return Applied();
  const Candidate& chosen = **candidate;

  const settings::Scope scope{chosen.service, chosen.ipv4, chosen.original, chosen.applied};
  // Journaled before the store is changed, so an interruption cannot leave a narrowed entry
  // without its original. If it stops between the two, restoring sees that the DNS is not
  // `applied` and only drops the journal.
  if (Result<void> written = write_journal(routing_file_on_disk(kDnsScopeFile), settings::serialize_scope(scope), 0644);
      !written) {
    return fail(written.error());
  }
  Result<bool> unchanged = scope_ipv4_unchanged(scope);
  if (!unchanged) return fail(unchanged.error());
  // If the IPv4 state has changed, the DNS read is skipped and the result is false, which ends in
  // the same failure as a changed DNS entry.
  Result<bool> still_original = *unchanged ? service_dns_is(chosen.service, chosen.original) : Result<bool>(false);
  if (!still_original) return fail(still_original.error());
  if (!*still_original) return fail("Настройки DNS изменились во время применения рабочих зон");

  if (Result<void> set = network::set_store_value(service_dns_key(chosen.service), chosen.applied); !set) {
    return fail(set.error());
  }
  // Both are read back because the connection may have changed during the write. A failure here
  // keeps the journal, from which the next pass or a restore can undo the write.
  Result<bool> confirmed_ipv4 = scope_ipv4_unchanged(scope);
  if (!confirmed_ipv4) return fail(confirmed_ipv4.error());
  Result<bool> confirmed = service_dns_is(chosen.service, chosen.applied);
  if (!confirmed) return fail(confirmed.error());
  if (!*confirmed_ipv4 || !*confirmed) return fail("macOS не подтвердила рабочие зоны корпоративного DNS");
  return Applied(applied_domains(chosen.applied));
}

}  // namespace brivel::domain_routing::service
