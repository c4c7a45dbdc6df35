#pragma once
// The Mac's major version, as SystemVersion.plist's "ProductVersion" gives it ("26.1" is 26).
// Reads the file on every call; any thread.
#include <cstdint>
#include <optional>
#include <string_view>

namespace brivel::platform {

inline constexpr std::string_view kSystemVersionPlist = "/System/Library/CoreServices/SystemVersion.plist";

// None when the file cannot be read or holds no version.
std::optional<std::uint64_t> macos_major_version();

// The digits before the first dot; none when they are missing or anything else is there.
std::optional<std::uint64_t> major_version(std::string_view product_version);

}  // namespace brivel::platform
