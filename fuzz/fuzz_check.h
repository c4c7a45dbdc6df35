#pragma once
// What every fuzz target shares: a check that aborts (so libFuzzer keeps the input) and the
// read-write-read check of a stored form.
#include <cstdlib>
#include <string>
#include <string_view>

namespace brivel::fuzz {

inline void check(bool condition) {
  if (!condition) std::abort();
}

// A form the reader accepts must be written back to text that reads as the same value.
template <class Parse, class Serialize>
void check_round_trip(std::string_view text, Parse parse, Serialize serialize) {
  const auto first = parse(text);
  if (!first) return;
  const std::string written = serialize(*first);
  const auto second = parse(written);
  check(second.has_value());
  check(*second == *first);
}

}  // namespace brivel::fuzz
