/*
 * Gathers DNS settings into DnsResolver records and prints them. read_dns_configuration loads the
 * global entries, collects one ServiceDns per service, moves the primary service to the front and
 * draws both resolver lists from that single ordering. Missing or mistyped plist fields count as
 * empty, while a store that fails or a plist that doesn't parse ends the whole read with an error.
 * The command scutil_dns turns such an error into exit code 1, and formats::scutil_dns does
 * nothing but lay out the text.
 */
#include "sim/dns_configuration.h"

#include <algorithm>
#include <sstream>

#include <fmt/core.h>

#include "core/plist.h"
#include "platform/dynamic_store.h"
#include "platform/files.h"
#include "platform/sysroot_files.h"
#include "platform/system_path.h"
#include "sim/routes.h"

namespace brivel::sim {
namespace {

// Nothing is probed: reach_of picks one of the first two texts from the server addresses alone,
// and the third is for the multicast resolvers.
constexpr std::string_view kReachable = "0x00000002 (Reachable)";
constexpr std::string_view kLocalReachable = "0x00030002 (Reachable,Local Address,Directly Reachable Address)";
constexpr std::string_view kNotReachable = "0x00000000 (Not Reachable)";

// Accepts a null dictionary, so callers can pass an absent store entry straight in. Elements that
// aren't strings are skipped and the rest keep their order.
std::vector<std::string> strings_of(const plist::Value* dictionary, std::string_view key) {
  std::vector<std::string> texts;
  const plist::Value* array = dictionary != nullptr ? dictionary->find(key) : nullptr;
  if (array == nullptr || array->as_array() == nullptr) return texts;
  for (const plist::Value& element : *array->as_array()) {
    if (const std::string* text = element.as_string()) texts.push_back(*text);
  }
  return texts;
}

// A missing key, a value of another type and an empty string all give "", so callers can't tell
// them apart.
std::string string_of(const plist::Value* dictionary, std::string_view key) {
  const plist::Value* value = dictionary != nullptr ? dictionary->find(key) : nullptr;
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  return text != nullptr ? *text : "";
}

// Has three outcomes: an error when the store or the parser fails, an empty optional when the key
// is absent, and otherwise the parsed value. Callers must test the Result before the optional
// inside it.
Result<std::optional<plist::Value>> store_value(platform::DynamicStore& store, const std::string& key) {
  Result<std::optional<std::string>> xml = store.copy_value_xml(key);
  if (!xml) return fail(xml.error());
  if (!*xml) return std::optional<plist::Value>();
  Result<plist::Value> value = plist::parse(**xml);
  if (!value) return fail(value.error());
  return std::optional<plist::Value>(std::move(*value));
}

// Resolvers on loopback are local; anything else the simulated Mac can reach.
std::string_view reach_of(const std::vector<std::string>& nameservers) {
  const bool local = !nameservers.empty() && std::all_of(nameservers.begin(), nameservers.end(), [](const std::string& s) {
    std::optional<std::uint32_t> address = parse_address(s);
    return address && (*address >> 24) == 127;
  });
  return local ? kLocalReachable : kReachable;
}

std::vector<DnsResolver> multicast_resolvers() {
  std::vector<DnsResolver> resolvers;
  int order = 300000;
  for (std::string_view domain : {"local", "254.169.in-addr.arpa", "8.e.f.ip6.arpa", "9.e.f.ip6.arpa", "a.e.f.ip6.arpa",
                                  "b.e.f.ip6.arpa"}) {
    // The fields are filled by position, here "mdns" as options and "5" as timeout. Most are
    // strings, so reordering DnsResolver would still compile and print values under the wrong
    // labels.
    resolvers.push_back(DnsResolver{std::string(domain), {}, {}, "", "mdns", "5", "", "Request A records",
                                    std::string(kNotReachable), std::to_string(order)});
    // Six domains in steps of 200 run from 300000 for "local" to 301000 for "b.e.f.ip6.arpa".
    order += 200;
  }
  return resolvers;
}

// What one service contributes: its DNS dictionary, and the interface name from its separate IPv4
// entry, which is empty when there is no such entry.
struct ServiceDns {
  std::string id;
  plist::Value dns;
  std::string interface;
};

}  // namespace

DnsResolver parse_resolver_file(const std::string& name, std::string_view text) {
  DnsResolver resolver;
  // Only a default: a "domain" line in the file replaces it.
  resolver.domain = name;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    // Cuts a comment off the line. Without a '#', find returns npos and substr keeps the whole
    // line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string key;
    std::string value;
    // Blank lines and keys without a value are passed over, and so are unknown keys further down.
    if (!(words >> key >> value)) continue;
    if (key == "nameserver") {
      resolver.nameservers.push_back(value);
    } else if (key == "domain") {
      resolver.domain = value;
    } else if (key == "port") {
      resolver.port = value;
    } else if (key == "search") {
      // The first value has already been read into `value`, so it is stored before more are
      // fetched: "search a.test b.test" adds both. Repeated nameserver and search lines add up,
      // whereas a repeated port or timeout replaces the earlier one.
      do resolver.search.push_back(value);
      while (words >> value);
    } else if (key == "search_order") {
      resolver.order = value;
    } else if (key == "timeout") {
      resolver.timeout = value;
    } else if (key == "options") {
      resolver.options = value;
    }
  }
  resolver.flags = "Request A records";
  // Has to wait until every line is read, since it depends on the complete list of servers.
  resolver.reach = reach_of(resolver.nameservers);
  return resolver;
}

Result<DnsConfiguration> read_dns_configuration() {
  Result<std::unique_ptr<platform::DynamicStore>> opened = platform::open_dynamic_store("brivel-sim");
  if (!opened) return fail(opened.error());
  platform::DynamicStore& store = **opened;
  Result<std::optional<plist::Value>> global_ipv4 = store_value(store, "State:/Network/Global/IPv4");
  if (!global_ipv4) return fail(global_ipv4.error());
  Result<std::optional<plist::Value>> global_dns = store_value(store, "State:/Network/Global/DNS");
  if (!global_dns) return fail(global_dns.error());
  // Points into global_ipv4, which must stay alive and unmoved while the pointer is in use.
  const plist::Value* ipv4 = *global_ipv4 ? &**global_ipv4 : nullptr;
  const std::string primary_service = string_of(ipv4, "PrimaryService");
  const std::string primary_interface = string_of(ipv4, "PrimaryInterface");

  Result<std::vector<std::string>> keys = store.copy_key_list("^State:/Network/Service/[^/]+/DNS$");
  if (!keys) return fail(keys.error());
  std::vector<ServiceDns> services;
  for (const std::string& key : *keys) {
    // The second length is that of the key with an empty ID. For "State:/Network/Service/ABC/DNS"
    // this takes 30 - 27 = 3 characters from position 23, "ABC". The pattern above demands at
    // least one character of ID, so the subtraction can't wrap around.
    const std::string id = key.substr(std::string_view("State:/Network/Service/").size(),
                                      key.size() - std::string_view("State:/Network/Service//DNS").size());
    Result<std::optional<plist::Value>> dns = store_value(store, key);
    if (!dns) return fail(dns.error());
    Result<std::optional<plist::Value>> service_ipv4 = store_value(store, fmt::format("State:/Network/Service/{}/IPv4", id));
    if (!service_ipv4) return fail(service_ipv4.error());
    // A key from the list may have no value by the time it is read; such a service is left out.
    if (!*dns) continue;
    services.push_back(ServiceDns{id, std::move(**dns), string_of(*service_ipv4 ? &**service_ipv4 : nullptr, "InterfaceName")});
  }
  // Stable, so the other services keep the order of the key list. With no primary service the name
  // is empty, matches no ID and nothing moves.
  std::stable_partition(services.begin(), services.end(), [&](const ServiceDns& s) { return s.id == primary_service; });

  DnsConfiguration configuration;
  // One counter runs across all services: two domains on the first and one on the second get
  // 100000, 100200 and 100400.
  int order = 100000;
  for (const ServiceDns& service : services) {
    const std::vector<std::string> servers = strings_of(&service.dns, "ServerAddresses");
    for (const std::string& domain : strings_of(&service.dns, "SupplementalMatchDomains")) {
      configuration.main.push_back(DnsResolver{domain, {}, servers, "", "", "", service.interface,
                                               "Supplemental, Request A records", std::string(reach_of(servers)),
                                               std::to_string(order)});
      order += 200;
    }
  }
  // Added whenever the global entry exists, even if it lists no servers. Its empty order is what
  // makes the printer leave that line out.
  if (*global_dns) {
    const std::vector<std::string> servers = strings_of(&**global_dns, "ServerAddresses");
    configuration.main.push_back(DnsResolver{"", strings_of(&**global_dns, "SearchDomains"), servers, "", "", "",
                                             primary_interface, "Request A records", std::string(reach_of(servers)), ""});
  }
  for (DnsResolver& resolver : multicast_resolvers()) configuration.main.push_back(std::move(resolver));

  const std::filesystem::path folder = platform::system_path("/etc/resolver");
  Result<bool> exists = platform::path_exists(folder);
  if (!exists) return fail(exists.error());
  // A missing folder is not an error; it just adds no resolvers.
  if (*exists) {
    Result<std::vector<std::string>> names = platform::folder_names(folder);
    if (!names) return fail(names.error());
    // Sorted by name, so the output doesn't depend on the order in which the folder is listed.
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      // configd skips what it cannot read as a file, as it does a folder or a pipe.
      Result<std::string> text = platform::read_regular_file(folder / name);
      if (text) configuration.main.push_back(parse_resolver_file(name, *text));
    }
  }

  for (const ServiceDns& service : services) {
    const std::vector<std::string> servers = strings_of(&service.dns, "ServerAddresses");
    // A service skipped here may still have given supplemental resolvers to the main list, where
    // neither servers nor an interface are required.
    if (servers.empty() || service.interface.empty()) continue;
    configuration.scoped.push_back(DnsResolver{"", strings_of(&service.dns, "SearchDomains"), servers, "", "", "",
                                               service.interface, "Scoped, Request A records",
                                               std::string(reach_of(servers)), ""});
  }
  return configuration;
}

// The World goes unused, since the configuration comes from the dynamic store and the resolver
// files.
Reply scutil_dns(World&) {
  Result<DnsConfiguration> configuration = read_dns_configuration();
  if (!configuration) return Reply{"", "scutil: " + configuration.error().chain() + "\n", 1, std::nullopt};
  return Reply{formats::scutil_dns(*configuration), "", 0, std::nullopt};
}

namespace formats {

std::string scutil_dns(const DnsConfiguration& configuration) {
  auto section = [](std::string_view heading, const std::vector<DnsResolver>& resolvers) {
    std::string out = fmt::format("{}\n\n", heading);
    // Resolvers are numbered from 1, starting afresh in each section, while the search and
    // nameserver indexes below start at 0. A section without resolvers still prints its heading.
    for (std::size_t i = 0; i < resolvers.size(); ++i) {
      const DnsResolver& r = resolvers[i];
      out += fmt::format("resolver #{}\n", i + 1);
      if (!r.domain.empty()) out += fmt::format("  domain   : {}\n", r.domain);
      for (std::size_t n = 0; n < r.search.size(); ++n) out += fmt::format("  search domain[{}] : {}\n", n, r.search[n]);
      for (std::size_t n = 0; n < r.nameservers.size(); ++n) out += fmt::format("  nameserver[{}] : {}\n", n, r.nameservers[n]);
      if (!r.port.empty()) out += fmt::format("  port     : {}\n", r.port);
      if (!r.options.empty()) out += fmt::format("  options  : {}\n", r.options);
      if (!r.timeout.empty()) out += fmt::format("  timeout  : {}\n", r.timeout);
      // The record holds just the interface's name; its number is looked up at printing time.
      if (!r.interface.empty()) out += fmt::format("  if_index : {} ({})\n", interface_index(r.interface), r.interface);
      // Flags and reach are printed even when empty, unlike the optional fields around them.
      out += fmt::format("  flags    : {}\n", r.flags);
      out += fmt::format("  reach    : {}\n", r.reach);
      if (!r.order.empty()) out += fmt::format("  order    : {}\n", r.order);
      out += "\n";
    }
    return out;
  };
  return section("DNS configuration", configuration.main) +
         section("DNS configuration (for scoped queries)", configuration.scoped);
}

}  // namespace formats

}  // namespace brivel::sim
