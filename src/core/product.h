#pragma once
// The product's name and version as the program reports them.
#include <string_view>

namespace brivel {
inline constexpr std::string_view kProductName = "Brivel";
inline constexpr std::string_view kVersion = "0.2.44";
}  // namespace brivel
