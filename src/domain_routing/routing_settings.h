#pragma once
// Settings of the routing service whose values are ours to choose, in one place.
#include <string_view>

#include "config/config.h"

namespace brivel::domain_routing {

// Asked of the engine's "dns" listener to see it answer with a fake address. It lies under a built-in
// public zone, so every engine configuration answers it so.
inline constexpr std::string_view kHealthProbeName = "engine-health.brivel.ru";

// Asked of the engine's "dns-health" listener to see real answers come from the public resolver: a
// reserved example domain that the public resolver always answers with a public IPv4 address.
inline constexpr std::string_view kDirectDnsProbeName = "example.com";

// The public site the routing service watches: a name under a built-in public zone, so that the local
// DNS chain answers it in every engine mode.
inline constexpr std::string_view kPublicProbeSite = "ya.ru";

// The public resolver the connectivity probes and the default profile use.
inline constexpr std::string_view kPublicResolverAddress = config::kPublicResolverAddress;

}  // namespace brivel::domain_routing
