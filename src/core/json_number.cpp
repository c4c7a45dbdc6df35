/*
 * Spells doubles by first reducing them to their shortest round-trip digits and a power of ten,
 * then placing the decimal point. The JSON form switches to an exponent for very large and very
 * small values, while the display form writes out the zeros. Both deal with zero and non-finite
 * values first, because shortest_digits cannot take them.
 */
#include "core/json_number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace brivel::json {

namespace {

// The shortest round-trip digits of |d| (no leading zeros) and the exponent k with |d| = digits * 10^k.
// Requires: d finite and not zero.
void shortest_digits(double d, std::string& digits, int& k) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(d), std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));  // "1.2345e+07"
  std::size_t e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  // For "1.2345e+07" the digits are 12345 and k = 7 - 4 = 3, as 12345 * 10^3 is the same number.
  k = exponent - static_cast<int>(digits.size() - 1);
}

}  // namespace

std::string format_double_json(double d) {
  if (!std::isfinite(d)) return "null";
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss.
  std::string out = std::signbit(d) ? "-" : "";
  if (d == 0) return out + "0.0";
  std::string digits;
  int k = 0;
  shortest_digits(d, digits, k);
  const int length = static_cast<int>(digits.size());
  const int kk = length + k;  // 10^(kk-1) <= |d| < 10^kk
  // A whole number: 100 has digits 1 and k = 2, giving "100.0". 1e16 has kk = 17 and falls through
  // to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.001 has digits 1 and k = -3, so kk = -2 puts two zeros after the point. At 1e-6 kk is -5
    // and the exponent form takes over.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string format_double_display(double d) {
  if (std::isnan(d)) return "NaN";
  std::string out = std::signbit(d) ? "-" : "";
  if (std::isinf(d)) return out + "inf";
  if (d == 0) return out + "0.0";
  std::string digits;
  int k = 0;
  shortest_digits(d, digits, k);
  const int length = static_cast<int>(digits.size());
  if (k >= 0) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (length + k > 0) {
    out += digits.substr(0, static_cast<std::size_t>(length + k));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(length + k));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-(length + k)), '0');
    out += digits;
  }
  return out;
}

}  // namespace brivel::json
