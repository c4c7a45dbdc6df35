#pragma once
// The small DNS probes that go through the engine's listeners, and the readers of their answers: the
// engine's fake answer for the health probe, the direct-DNS check of the pass, the Cisco server names
// resolved past the tunnel, and whether a route lookup shows the engine's TUN. No state; any thread,
// bounded by the calling thread's operation context.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "network/route.h"

namespace brivel::domain_routing::engine {

// True when a line of dig's "+short" output (lines of 15 bytes or less) is an address in 198.19.0.0/16.
// A failed run is false.
bool dig_answer_has_virtual_ip(const Result<std::string>& dig_output);

// True when a line (of 15 bytes or less) is a public IPv4 address: none of 0.0.0.0, 10/8, 127/8,
// 172.16/12, 192.168/16, 169.254/16, the engine's 198.19/16, 224/4 and 255.255.255.255.
bool has_public_ipv4_line(std::string_view output);

// The lookup succeeded and its interface is exactly the engine's TUN.
bool route_via_engine_tun(const Result<network::RouteInfo>& route);

// The engine's "dns-health" listener gives a public address for the reserved example domain.
Result<void> check_direct_dns();

// The IPv4 addresses of a Cisco server name, asked of the "dns-health" listener (the public resolver
// over the physical interface, never the fake range).
Result<std::vector<std::string>> resolve_cisco_server(std::string_view host);

}  // namespace brivel::domain_routing::engine
