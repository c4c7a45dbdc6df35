/*
 * Turns the text of a request head into a RequestHead, or fails at the first thing that breaks its
 * rules. The size and the encoding are checked before parsing, then the request line, then each
 * header field in turn. The result owns copies of its strings, so it stays valid after the receive
 * buffer changes.
 */
#include "tests/loopback_host/http_request.h"

#include <algorithm>

#include "core/text.h"

namespace brivel::desktop::loopback {

namespace {

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty text is no token, so a line that starts with a colon is refused as a field.
bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char); }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// The name must be given in lower case, as the map stores it. The view points into this
// RequestHead and lives no longer than it; a field with an empty value gives an empty view, not
// nullopt.
std::optional<std::string_view> RequestHead::field(std::string_view name) const {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->second);
}

Result<RequestHead> parse_request_head(std::string_view head) {
  if (head.size() > kMaxHeadBytes) return fail("request head too large");
  if (!text::is_valid_utf8(head)) return fail("request head is not UTF-8");
  RequestHead request;
  std::size_t end = head.find("\r\n");
  std::string_view line = head.substr(0, end);
  std::size_t first = line.find(' ');
  std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // Everything after the second space must be the version, so an extra space anywhere fails. In
  // "GET /a?b HTTP/1.1" the spaces are at 3 and 8, and the target is the 4 characters from index
  // 4.
  if (second == std::string_view::npos || line.substr(second + 1) != "HTTP/1.1") return fail("bad request line");
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  if (!is_token(request.method)) return fail("bad method");
  if (request.target.empty() || request.target.front() != '/' ||
      std::any_of(request.target.begin(), request.target.end(), [](char c) { return c <= ' ' || c == 0x7f; })) {
    return fail("bad request target");
  }
  while (end != std::string_view::npos) {
    std::size_t next = head.find("\r\n", end + 2);
    // end is the line break before this line, so the text starts at end + 2; the last line has no
    // break after it and runs to the end of the head.
    line = head.substr(end + 2, next == std::string_view::npos ? std::string_view::npos : next - end - 2);
    end = next;
    std::size_t colon = line.find(':');
    // A folded line starts with a blank and "Host : x" has one before the colon; neither gives a
    // token, so both are refused.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return fail("bad header field");
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    std::string_view value = trim_blanks(line.substr(colon + 1));
    // Where char is signed, bytes of multi-byte characters are negative; the c >= 0 test lets them
    // pass. A tab is allowed inside a value.
    if (std::any_of(value.begin(), value.end(), [](char c) { return (c >= 0 && c < ' ' && c != '\t') || c == 0x7f; })) {
      return fail("bad header value");
    }
    // A repeated field could smuggle a second Host, Origin or key past the checks.
    if (!request.fields.emplace(std::move(name), std::string(value)).second) return fail("repeated header field");
  }
  return request;
}

}  // namespace brivel::desktop::loopback
