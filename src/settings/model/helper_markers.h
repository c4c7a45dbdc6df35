#pragma once
// The marker lines the privileged helper prints on its standard output among its text, and which
// the application reads back from it. One list for the printer and every reader.
#include <string_view>

namespace brivel::settings::marker {

// Followed by the session's compact JSON.
inline constexpr std::string_view kSession = "BRIVEL_SESSION=";
// A line of its own: public HTTPS through Amnezia was confirmed.
inline constexpr std::string_view kInternetVerified = "BRIVEL_INTERNET_VERIFIED";
// A line of its own: the system's changes were rolled back.
inline constexpr std::string_view kReset = "BRIVEL_RESET";
// Followed by one warning sentence for the user.
inline constexpr std::string_view kWarning = "BRIVEL_WARNING: ";

}  // namespace brivel::settings::marker
