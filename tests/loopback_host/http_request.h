#pragma once
// The head of one HTTP/1.1 request as the loopback host reads it: the request line and the header
// fields, checked strictly (ASCII tokens, valid UTF-8 values, no folding, no repeated field the host
// relies on). Plain values; any thread.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brivel::desktop::loopback {

// A head bigger than this is refused before it is parsed.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;

struct RequestHead {
  std::string method;
  std::string target;                               // origin form: "/path?query"
  std::map<std::string, std::string, std::less<>> fields;  // names lower-cased
  std::optional<std::string_view> field(std::string_view name) const;
};

// `head` is the text up to and without the blank line ("\r\n\r\n").
Result<RequestHead> parse_request_head(std::string_view head);

}  // namespace brivel::desktop::loopback
