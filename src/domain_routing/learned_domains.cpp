#include "domain_routing/learned_domains.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "core/json.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/rule_domain.h"
#include "platform/files.h"

namespace brivel::domain_routing {
namespace {

// Keeps the current entry and at most the bound of others, so the file cannot grow past what every
// later pass can read. The file keeps no ages, so among the other entries the last in byte order go.
void bound_profiles(LearnedDomains& learned, const std::string& current) {
  auto it = learned.end();
  while (learned.size() > kMaxLearnedProfiles && it != learned.begin()) {
    --it;
    if (it->first == current) continue;
    it = learned.erase(it);
  }
}

}  // namespace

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
  struct stat st {};
  if (stat(file.c_str(), &st) == 0) {
    Result<std::string> bytes = platform::read_regular_file(file);
    if (!bytes) return fail(bytes.error());
    Result<LearnedDomains> parsed = parse_learned_domains(*bytes);
    if (!parsed) return fail(parsed.error());
    learned = std::move(*parsed);
  } else if (errno != ENOENT) {
    return fail(Error::last_system());
  }

  const std::string key = learned_key(config);
  std::set<std::string>& entry = learned[key];
  bool learned_something = false;
  if (corporate_dns) {
    std::set<std::string> announced;
    for (const std::string& domain : corporate_dns->domains) {
      if (announced.size() == kMaxLearnedDomainsPerProfile) break;
      if (valid_zone_name(domain)) announced.insert(domain);
    }
    for (const std::string& domain : announced) {
      if (!entry.contains(domain)) learned_something = true;
    }
    if (learned_something && entry.size() + announced.size() > kMaxLearnedDomainsPerProfile) {
      // What the connection announces now is the newest knowledge; older names fill what is left.
      std::set<std::string> kept = announced;
      for (auto it = entry.begin(); it != entry.end() && kept.size() < kMaxLearnedDomainsPerProfile; ++it) {
        kept.insert(*it);
      }
      entry = std::move(kept);
    } else {
      entry.insert(announced.begin(), announced.end());
    }
  }
  // An entry read larger than the bound is trimmed too, whether or not the file is written now.
  if (entry.size() > kMaxLearnedDomainsPerProfile) {
    entry.erase(std::next(entry.begin(), kMaxLearnedDomainsPerProfile), entry.end());
  }
  bound_profiles(learned, key);

  RoutingRules rules = normalize_domains(config, learned[key]);
  if (learned_something) {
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
