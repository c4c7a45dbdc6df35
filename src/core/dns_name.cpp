/*
 * Tests a host name by cutting it at its dots from left to right and checking one label at a time.
 * Total length and the presence of a dot are settled first, and the first bad label ends the walk.
 */
#include "core/dns_name.h"

namespace brivel {
namespace {

constexpr std::size_t kMaxNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_label(std::string_view label) {
  // A leading, trailing or doubled dot yields an empty label and is refused here, which also keeps
  // front() and back() valid.
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  if (!is_ascii_alnum(label.front()) || !is_ascii_alnum(label.back())) return false;
  for (char c : label) {
    if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

bool is_dns_name(std::string_view text) {
  if (text.size() > kMaxNameBytes) return false;
  if (text.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view label = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (!is_label(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace brivel
