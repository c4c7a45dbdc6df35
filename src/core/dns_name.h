#pragma once
// The one host-name check of the system: dotted ASCII labels, no trailing dot, no scheme or path.
// Pure; any thread.
#include <string_view>

namespace brivel {

// True for a name of at most 253 bytes with at least one dot whose every label is 1 to 63 ASCII
// letters, digits and "-", beginning and ending with a letter or digit. Case is kept as given;
// internationalised names pass only in their "xn--" form; a dotted IPv4 address passes.
bool is_dns_name(std::string_view text);

}  // namespace brivel
