// libFuzzer target for the readers of other programs' output: route get, netstat -rn, scutil --nc
// and --dns, dig, dscacheutil, ps, pfctl and the tunnel's "get=1" answer. Every reader sees the same
// bytes; what they return must stay within what they were given. Corporate DNS discovery runs on them
// too, with the programs it starts answered from the same bytes (no process is ever started).
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "control/tool_runner.h"
#include "domain_routing/engine/engine_probes.h"
#include "domain_routing/service/corporate_dns_discovery.h"
#include "domain_routing/service/resolver_checks.h"
#include "domain_routing/service/resolver_list.h"
#include "domain_routing/service/route_rows.h"
#include "fuzz_check.h"
#include "network/amnezia_endpoint.h"
#include "network/amnezia_tunnel.h"
#include "network/cisco_service.h"
#include "network/dns_lookup.h"
#include "network/ipv4.h"
#include "network/route.h"
#include "network/text_lines.h"
#include "platform/tools.h"
#include "transaction/pf_tables.h"

using namespace brivel;
using brivel::fuzz::check;
namespace service = brivel::domain_routing::service;

namespace {

// Compares addresses, not characters, so it proves that a returned view points into the input.
// With 10 bytes at address 100, a part covering 104 to 110 passes and one reaching 111 fails. An
// empty part passes wherever it points, as a default view has a null pointer.
bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_routes(std::string_view text) {
  if (const Result<network::RouteInfo> route = network::parse_route_get(text)) {
    // The interface name must occur in the text as it stands, so the reader cannot have made one
    // up.
    check(text.find(route->interface) != std::string_view::npos);
  }
  for (const std::optional<std::string_view> interface : {std::optional<std::string_view>(), std::optional<std::string_view>("en0")}) {
    for (const std::string_view destination : {"default", "10.8.0.1", "0/1"}) {
      const auto row = network::find_route_in_table(text, destination, interface);
      // Two layers are opened before the row is read: the lookup succeeded, and it found a row.
      // Without an interface filter a row through any interface is right, so there is nothing to
      // compare.
      if (row && *row && interface) check((*row)->interface == *interface);
    }
  }
  // The result is dropped: the call is here to show crashes and bad reads on arbitrary text.
  network::find_half_route_interface(text);

  const std::set<settings::Ipv4Address> asked = {settings::Ipv4Address(0x0A000001), settings::Ipv4Address(0xC0A80101),
                                                 settings::Ipv4Address(0x08080808)};
  // A copy goes to the reader, which may change the set. The untouched original then shows that no
  // address was added, only kept or removed.
  std::set<settings::Ipv4Address> kept = asked;
  if (service::parse_ipv4_routes(kept, text, std::nullopt)) {
    for (const settings::Ipv4Address& address : kept) check(asked.contains(address));
  }
  // Only the first 64 bytes are split, which bounds the work for a large input. Shorter text is
  // taken whole, as substr stops at the end.
  for (const std::string_view word : network::split_words(text.substr(0, 64))) service::parse_route_destination(word);
}

// "netstat -rn" prints the input; "route -n get S" prints it too when it holds a route-get interface
// line, else an answer through an interface the input and S choose: a VPN's, the engine's or Wi-Fi.
class InputRunner final : public control::ToolRunner {
 public:
  // A view, not a copy: it must be set again for each input before run is called, since the
  // earlier bytes are gone by then.
  std::string_view text;

  Result<control::ToolOutput> run(std::string_view program, const std::vector<std::string>& args,
                                  std::chrono::seconds) override {
    if (program == tools::kNetstat) return control::ToolOutput{std::string(text), "", 0};
    // The size test also guards args[2], which is read below as the destination.
    if (program != tools::kRoute || args.size() != 3) return fail("not answered by the fuzz runner");
    if (text.find("interface: ") != std::string_view::npos) return control::ToolOutput{std::string(text), "", 0};
    static constexpr std::string_view kInterfaces[] = {"utun5", "utun89", "en0", "ppp0"};
    // Mixes the input's length with the destination, so the same seed replays with the same
    // answer. For a 3-byte input and destination "1" (code 49), 3 * 31 + 49 = 142, and 142 % 4 = 2
    // picks en0. Unsigned wrap-around does no harm here.
    std::size_t pick = text.size();
    for (const char c : args[2]) pick = pick * 31 + static_cast<unsigned char>(c);
    const std::string_view interface = kInterfaces[pick % std::size(kInterfaces)];
    return control::ToolOutput{"   route to: " + args[2] + "\ndestination: " + args[2] + "\n    gateway: 10.20.0.1\n  interface: " +
                                   std::string(interface) + "\n      flags: <UP,GATEWAY,HOST,DONE,STATIC>\n",
                               "", 0};
  }
};

void check_discovery(std::string_view text) {
  // Both statics are set up on the first input and stay for the whole process. The runner is
  // declared first so that it is destroyed last, after the object that holds a reference to it.
  static InputRunner runner;
  static control::ScopedToolRunner installed(runner);
  runner.text = text;
  for (const std::optional<std::string_view> ignored : {std::optional<std::string_view>(), std::optional<std::string_view>("utun5")}) {
    for (const bool with_origin : {false, true}) {
      const std::optional<service::ScopeOrigin> origin =
          with_origin ? std::optional(service::ScopeOrigin{{"corp.example"}, {"10.20.0.53"}}) : std::nullopt;
      // Made anew for each of the four combinations, so nothing kept under one ignored interface
      // or origin can answer for another.
      service::RouteTableCache routes;
      const auto found = service::parse_corporate_dns(text, {"corp.example", "int.example"}, ignored, origin, routes);
      // An error and an empty answer are both fine for arbitrary text; only a discovery that
      // claims success is held to the rules below.
      if (!found || !*found) continue;
      const domain_routing::CorporateDns& dns = **found;
      check(service::is_vpn_interface_name(dns.interface, ignored));
      check(!dns.servers.empty());
      for (const std::string& domain : dns.domains) check(domain == "corp.example" || domain == "int.example");
      for (const std::string& server : dns.servers) check(network::parse_ipv4(server).has_value());
    }
  }
}

void check_scutil(std::string_view text) {
  for (const settings::Service& found : network::parse_nc_list(text)) {
    check(text.find(found.id) != std::string_view::npos);
  }
  network::parse_nc_status(text);

  const std::string_view scoped = service::scoped_section(text);
  check(inside(scoped, text));
  // Each cut is checked against the whole text, at every level from section to block to server, so
  // a view that strays fails at the step that made it.
  for (const std::string_view section : {service::section_before(text, service::kScopedHeading), scoped}) {
    check(inside(section, text));
    for (const std::string_view block : service::resolver_blocks(section)) {
      check(inside(block, text));
      for (const std::string_view server : service::block_nameservers(block)) check(inside(server, text));
      // These servers are owned strings, so their place in the input cannot be tested. Instead a
      // returned list must hold at least one entry, and each must read as IPv4.
      if (const auto servers = service::resolver_block_servers(block)) {
        check(!servers->empty());
        for (const std::string& server : *servers) check(network::parse_ipv4(server).has_value());
      }
      if (const auto domain = service::block_field(block, "domain")) service::normalize_resolver_domain(*domain);
    }
  }
  // Fixed servers and zones go with the arbitrary text. Either answer may be right for it, so the
  // three results are not checked.
  const std::vector<std::string> servers = {"10.0.0.53", "192.168.1.1"};
  const std::set<std::string> zones = {"corp.example", "example.com"};
  service::default_resolver_uses_servers(text, servers);
  service::resolver_files_active(text, zones, {});
  service::zones_resolve_via_servers(text, zones, servers);
}

void check_lookups(std::string_view text) {
  for (const std::string_view line : network::text_lines(text)) {
    if (const auto address = network::usable_dig_ipv4(line)) check(network::parse_ipv4(*address).has_value());
  }
  // The text is wrapped as a successful result, so this exercises the reading of an answer, not
  // the handling of a failed lookup.
  domain_routing::engine::dig_answer_has_virtual_ip(Result<std::string>(std::string(text)));
  domain_routing::engine::has_public_ipv4_line(text);
  for (const std::string& address : network::dscache_ipv4_addresses(text)) {
    check(network::parse_ipv4(address).has_value());
  }
  network::is_amnezia_process_listing(text);
}

void check_pf(std::string_view text) {
  transaction::rules_load_amnezia_anchor(text);
  for (const std::string& entry : transaction::pf_table_entries(text)) {
    check(entry.size() <= text.size());
    // An entry must be a verbatim run of the input, not something assembled from separate pieces.
    check(text.find(entry) != std::string_view::npos);
  }
  transaction::pf_tables_list(text, "allownets");
}

// The answer's outcome once it is complete or refused; none while the reader wants more.
std::optional<Result<network::AmneziaEndpoints>> read_tunnel_answer(std::string_view text, std::size_t piece) {
  network::AmneziaAnswerReader reader;
  // The last piece may be short: 10 bytes in pieces of 7 are fed as 7 and then 3. A piece of zero
  // would never advance, so callers must pass at least 1. Empty text feeds nothing and gives no
  // outcome.
  for (std::size_t at = 0; at < text.size(); at += piece) {
    Result<std::optional<network::AmneziaEndpoints>> fed = reader.feed(text.substr(at, piece));
    if (!fed) return Result<network::AmneziaEndpoints>(std::unexpected(fed.error()));
    if (*fed) return Result<network::AmneziaEndpoints>(std::move(**fed));
  }
  return std::nullopt;
}

// However the socket cuts the answer into reads, the outcome is the same.
void check_tunnel_answer(std::string_view text) {
  // One more than the size feeds everything at once, and keeps the piece above zero for empty
  // text.
  const auto whole = read_tunnel_answer(text, text.size() + 1);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    const auto cut = read_tunnel_answer(text, piece);
    // Compared from the outside in: whether an outcome was reached, then whether it was success,
    // then the value or error. Each test makes the next dereference valid.
    check(whole.has_value() == cut.has_value());
    if (!whole) continue;
    check(whole->has_value() == cut->has_value());
    if (whole->has_value()) {
      check(**whole == **cut);
    } else {
      check(whole->error().display() == cut->error().display());
    }
  }
  if (whole && whole->has_value()) {
    check(!(*whole)->empty());
    for (const std::string& address : **whole) check(network::parse_ipv4(address).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Each check reads the same unchanged bytes and asserts on its own, so a failure in one aborts
  // before the later ones run.
  check_routes(text);
  check_scutil(text);
  check_discovery(text);
  check_lookups(text);
  check_pf(text);
  check_tunnel_answer(text);
  return 0;
}
