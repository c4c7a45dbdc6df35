/*
 * Puts blocks of lines together into one listing text. A test takes the ready constants or makes a
 * block with domain_resolver, may add the system's own blocks through with_mdns, and hands the
 * result to resolver_list, which numbers and indents both groups through resolver_section.
 */
#pragma once
// Resolver lists in the layout "scutil --dns" prints on macOS, built from blocks, for the tests of
// the routing service's DNS readers.
#include <string>
#include <vector>

namespace brivel::domain_routing::service {

using ResolverBlock = std::vector<std::string>;  // "key : value" lines without their indentation

// Numbering starts again at 1 on each call, so the scoped section of a listing has its own
// "resolver #1" even when the main section already has one. An empty vector gives an empty string.
inline std::string resolver_section(const std::vector<ResolverBlock>& blocks) {
  std::string out;
  int number = 0;
  for (const ResolverBlock& block : blocks) {
    out += "\nresolver #" + std::to_string(++number) + "\n";
    for (const std::string& line : block) out += "  " + line + "\n";
  }
  return out;
}

inline std::string resolver_list(const std::vector<ResolverBlock>& main,
                                 const std::vector<ResolverBlock>& scoped = {}) {
  std::string out = "DNS configuration\n" + resolver_section(main);
  // Without scoped blocks the heading is left out as well, so scoped_section finds nothing to cut
  // and returns an empty view.
  if (!scoped.empty()) out += "\nDNS configuration (for scoped queries)\n" + resolver_section(scoped);
  return out;
}

// The blocks every Mac lists: mDNS for ".local" and the link-local reverse zone.
inline std::vector<ResolverBlock> with_mdns(std::vector<ResolverBlock> blocks) {
  // These go after the caller's blocks so that those keep their numbers: one block passed in stays
  // #1 and the two added here become #2 and #3.
  blocks.push_back({"domain   : local", "options  : mdns", "timeout  : 5", "flags    : Request A records",
                    "reach    : 0x00000000 (Not Reachable)", "order    : 300000"});
  blocks.push_back({"domain   : 254.169.in-addr.arpa", "options  : mdns", "timeout  : 5",
                    "flags    : Request A records", "reach    : 0x00000000 (Not Reachable)", "order    : 300200"});
  return blocks;
}

inline const ResolverBlock kWifiResolver = {"nameserver[0] : 192.168.1.1", "if_index : 11 (en0)",
                                            "flags    : Request A records",
                                            "reach    : 0x00020002 (Reachable,Directly Reachable Address)",
                                            "order    : 200000"};
// Same server and interface as kWifiResolver, but flagged Scoped and without an "order" line.
inline const ResolverBlock kWifiScoped = {"nameserver[0] : 192.168.1.1", "if_index : 11 (en0)",
                                          "flags    : Scoped, Request A records",
                                          "reach    : 0x00020002 (Reachable,Directly Reachable Address)"};
// The Cisco client's servers on utun5, scoped.
inline const ResolverBlock kCorporateScoped = {"search domain[0] : corp.example", "nameserver[0] : 10.20.0.53",
                                               "nameserver[1] : 10.20.0.54", "if_index : 17 (utun5)",
                                               "flags    : Scoped, Request A records",
                                               "reach    : 0x00000003 (Reachable,Transient Connection)"};
// The same servers answering every name (a match-all supplemental resolver).
inline const ResolverBlock kCorporateDefault = {"search domain[0] : corp.example", "nameserver[0] : 10.20.0.53",
                                                "nameserver[1] : 10.20.0.54", "if_index : 17 (utun5)",
                                                "flags    : Supplemental, Request A records",
                                                "reach    : 0x00000003 (Reachable,Transient Connection)",
                                                "order    : 100000"};

// Makes a supplemental block for a single domain. The default interface is the one in
// kCorporateScoped and kCorporateDefault, so the blocks can be combined as one VPN.
inline ResolverBlock domain_resolver(const std::string& domain, const std::vector<std::string>& servers,
                                     const std::string& interface = "17 (utun5)") {
  ResolverBlock block{"domain   : " + domain};
  for (std::size_t i = 0; i < servers.size(); ++i) {
    // Indexes run from 0 without gaps, because block_nameservers stops at the first one it misses.
    // An empty `servers` gives a block with a domain and no nameserver line.
    block.push_back("nameserver[" + std::to_string(i) + "] : " + servers[i]);
  }
  block.push_back("if_index : " + interface);
  block.push_back("flags    : Supplemental, Request A records");
  block.push_back("reach    : 0x00000003 (Reachable,Transient Connection)");
  block.push_back("order    : 102400");
  return block;
}

}  // namespace brivel::domain_routing::service
