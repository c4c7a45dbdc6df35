/*
 * Reads the learned names, merges in what the connection announces now, builds the pass's routing
 * rules from the result and rewrites the file only when its content or order has to change. The
 * entry of the current profile is taken out of the list and put back at the end, so position
 * stands for recency. Rules are built from the full set before the bounds are applied, so the
 * limits shape the file and not the current pass. A read, parse or write failure fails the whole
 * call.
 */
#include "domain_routing/learned_domains.h"

#include <algorithm>
#include <utility>

#include "core/json.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/rule_domain.h"
#include "platform/files.h"
#include "platform/sysroot_files.h"

namespace brivel::json {

// The learned file as an object whose key order is kept (see LearnedDomains).
template <>
struct Codec<domain_routing::LearnedDomains> {
  static bool read(Reader& r, domain_routing::LearnedDomains& out) {
    out.entries.clear();
    return read_object_members(r, [&](std::string& key) {
      std::set<std::string> domains;
      if (!Codec<std::set<std::string>>::read(r, domains)) return false;
      // A repeated key first removes its earlier entry, so keys A, B, A load as B, A. The
      // comparison needs `key`, which is why it is moved out only afterwards.
      std::erase_if(out.entries, [&](const domain_routing::LearnedEntry& e) { return e.key == key; });
      out.entries.push_back({std::move(key), std::move(domains)});
      return true;
    });
  }
  static void write(Writer& w, const domain_routing::LearnedDomains& learned) {
    w.begin_object();
    for (const domain_routing::LearnedEntry& entry : learned.entries) {
      w.key(entry.key);
      Codec<std::set<std::string>>::write(w, entry.domains);
    }
    w.end_object();
  }
};

}  // namespace brivel::json

namespace brivel::domain_routing {
namespace {

// What is written stays within the bounds: the profiles used last, and in the current entry the
// names announced now before older ones. Other entries were bounded when written; one edited by
// hand keeps its first names.
void bound_for_writing(LearnedDomains& learned, const std::set<std::string>& announced) {
  if (learned.entries.size() > kMaxLearnedProfiles) {
    // Entries at the front were used longest ago: with nine entries and a limit of eight, the
    // first one goes.
    learned.entries.erase(learned.entries.begin(),
                          learned.entries.end() - static_cast<std::ptrdiff_t>(kMaxLearnedProfiles));
  }
  for (LearnedEntry& entry : learned.entries) {
    if (entry.domains.size() <= kMaxLearnedDomainsPerProfile) continue;
    std::set<std::string> kept;
    // Recognizes the current profile by its place, so the caller must have put its entry last.
    // With 100 names announced now and 100 older ones, all 100 new ones stay and the first 28
    // older ones fill up to 128.
    if (&entry == &learned.entries.back()) {
      for (auto it = announced.begin(); it != announced.end() && kept.size() < kMaxLearnedDomainsPerProfile; ++it) {
        kept.insert(*it);
      }
    }
    for (auto it = entry.domains.begin(); it != entry.domains.end() && kept.size() < kMaxLearnedDomainsPerProfile;
         ++it) {
      kept.insert(*it);
    }
    entry.domains = std::move(kept);
  }
}

}  // namespace

// Returns null when the key is absent. The pointer is into `entries` and does not survive a change
// of that vector.
const LearnedEntry* LearnedDomains::find(std::string_view key) const {
  for (const LearnedEntry& entry : entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// The hosts keep their configured order, so the same hosts in another order make a different
// profile. An unset service becomes null, which no service name can equal. Changing this format
// would orphan the entries already on disk.
std::string learned_key(const config::Config& config) {
  json::Array hosts;
  for (const std::string& host : config.vpn_hosts) hosts.emplace_back(host);
  json::Array key;
  key.push_back(config.vpn_service ? json::Value(*config.vpn_service) : json::Value());
  key.emplace_back(std::move(hosts));
  return json::write_compact(json::Value(std::move(key)));
}

Result<LearnedDomains> parse_learned_domains(std::string_view bytes) {
  return json::read_record<LearnedDomains>(bytes);
}

std::string serialize_learned_domains(const LearnedDomains& learned) { return json::write_record_compact(learned); }

Result<RoutingRules> update_learned_domains(const config::Config& config,
                                            const std::optional<CorporateDns>& corporate_dns,
                                            const std::filesystem::path& file) {
  LearnedDomains learned;
  Result<bool> exists = platform::path_exists(file);
  if (!exists) return fail(exists.error());
  // A missing file means nothing learned yet. An unreadable or malformed one fails the pass and is
  // not overwritten.
  if (*exists) {
    Result<std::string> bytes = platform::read_regular_file(file);
    if (!bytes) return fail(bytes.error());
    Result<LearnedDomains> parsed = parse_learned_domains(*bytes);
    if (!parsed) return fail(parsed.error());
    learned = std::move(*parsed);
  }

  const std::string key = learned_key(config);
  auto found = std::find_if(learned.entries.begin(), learned.entries.end(),
                            [&](const LearnedEntry& e) { return e.key == key; });
  LearnedEntry entry = found != learned.entries.end() ? std::move(*found) : LearnedEntry{key, {}};
  // Has to be worked out before the erase below, which invalidates `found`.
  const bool was_last = found != learned.entries.end() && found + 1 == learned.entries.end();
  if (found != learned.entries.end()) learned.entries.erase(found);

  std::set<std::string> announced;
  if (corporate_dns) {
    for (const std::string& domain : corporate_dns->domains) {
      if (valid_zone_name(domain)) announced.insert(domain);
    }
  }
  bool learned_something = false;
  for (const std::string& domain : announced) {
    // The insert stands left of `||` on purpose: the other way round, the first new name would
    // stop the later ones from being inserted.
    learned_something = entry.domains.insert(domain).second || learned_something;
  }

  // Must come before the entry is moved into the list and cut to the bounds, so that the rules see
  // every name.
  RoutingRules rules = normalize_domains(config, entry.domains);
  // Written when something was learned, and when a profile with names comes back into use, so the
  // key order tells which profiles were used last.
  const bool write = learned_something || (!entry.domains.empty() && !was_last);
  learned.entries.push_back(std::move(entry));
  if (write) {
    bound_for_writing(learned, announced);
    if (Result<void> written = platform::write_file_atomically(file, serialize_learned_domains(learned), 0600, true);
        !written) {
      return fail(written.error());
    }
  }
  return rules;
}

Result<RoutingRules> update_learned_domains(const config::Config& config,
                                            const std::optional<CorporateDns>& corporate_dns) {
  return update_learned_domains(config, corporate_dns, routing_file_on_disk(kLearnedFile));
}

}  // namespace brivel::domain_routing
