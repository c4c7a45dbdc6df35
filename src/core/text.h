#pragma once
// Text helpers shared by every subsystem: UTF-8 checks and repair.
// Pure functions; safe on any thread.
#include <string>
#include <string_view>

namespace brivel::text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace brivel::text
