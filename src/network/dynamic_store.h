#pragma once
// The one access path to the dynamic store for the network layer: read, write or remove one key,
// list the services' IPv4 state keys, and small helpers on the values read. Each call opens its own
// session under the client name "Pathmere" and closes it before returning; values travel through
// their XML property-list form. No state; any thread and any process.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/plist.h"
#include "network/medium.h"

namespace brivel::network {

inline constexpr std::string_view kStoreClientName = "Pathmere";

// None when the store has no such key.
Result<std::optional<plist::Value>> copy_store_value(std::string_view key);
// With a value the key is set to it; without, the key is removed.
Result<void> set_store_value(std::string_view key, const std::optional<plist::Value>& value);
// "State:/Network/Service/{id}/IPv4" keys in the store's order.
Result<std::vector<std::string>> list_service_ipv4_states();

// The string elements of the dictionary's array `field`; empty for anything else.
std::vector<std::string> string_array_field(const std::optional<plist::Value>& value, std::string_view field);
// The service id of the first IPv4 state whose "InterfaceName" is `interface`.
std::optional<std::string> find_service_by_interface(const std::vector<std::string>& ipv4_state_keys,
                                                     std::string_view interface);

}  // namespace brivel::network
