#pragma once
// The kind of a physical network interface, as the dynamic store's interface entity tells it.
#include <optional>
#include <string_view>

namespace brivel::network {

enum class Medium { Wifi, Ethernet };

// From a service's interface entity "Type" and "Hardware"; none for any other kind of interface.
// Exact, case-sensitive comparisons.
std::optional<Medium> classify_interface(std::string_view type, std::string_view hardware);

}  // namespace brivel::network
