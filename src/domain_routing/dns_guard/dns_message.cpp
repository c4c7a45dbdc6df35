/*
 * Parses and builds DNS messages directly on their bytes, keeping no state. The strict walk over
 * the question is the shared core: extraction, the NXDOMAIN reply and the question comparison all
 * work from the offset it returns, with QTYPE and QCLASS in the last four bytes before it.
 * Accepting a reply looks at the header alone, so a caller that also cares about the question must
 * compare it separately.
 */
#include "domain_routing/dns_guard/dns_message.h"

#include <algorithm>

namespace brivel::dns_guard {
namespace {

// Length bytes at or past this offset end the walk: no name is longer than 255 bytes.
constexpr std::size_t kLabelOffsetLimit = 268;
// One comparison against this also refuses compression pointers: their top two bits are set, so
// they start at 0xC0 (192).
constexpr std::uint8_t kMaxLabelLength = 63;

// Big-endian: 0x01 0x2C gives 300. There is no bounds check, so the caller must know that at + 1
// is inside the span.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace

std::optional<DnsHeader> parse_dns_header(std::span<const std::uint8_t> message) {
  if (message.size() < kDnsHeaderSize) return std::nullopt;
  DnsHeader header;
  header.id = read_u16(message, 0);
  header.flags_high = message[2];
  header.flags_low = message[3];
  header.qdcount = read_u16(message, 4);
  header.ancount = read_u16(message, 6);
  header.nscount = read_u16(message, 8);
  header.arcount = read_u16(message, 10);
  return header;
}

namespace {

// The guard's strict walk; returns the offset just past QCLASS. Collects the name when asked to.
std::optional<std::size_t> walk_question(std::span<const std::uint8_t> query, std::string* name) {
  // The size test must come first, as it keeps the QDCOUNT read inside the message.
  if (query.size() < kDnsHeaderSize || read_u16(query, 4) != 1) return std::nullopt;
  std::size_t at = kDnsHeaderSize;
  for (;;) {
    if (at >= query.size() || at >= kLabelOffsetLimit) return std::nullopt;
    const std::uint8_t length = query[at];
    if (length == 0) break;
    // The label's last byte is at + length, so length must stay below size - at. With 16 bytes and
    // at = 12, a length of 3 fits (bytes 13 to 15) and 4 does not. The subtraction cannot wrap,
    // since at < size was checked above.
    if (length > kMaxLabelLength || length >= query.size() - at) return std::nullopt;
    if (name) {
      if (!name->empty()) *name += '.';
      name->append(reinterpret_cast<const char*>(query.data() + at + 1), length);
    }
    at += 1 + length;
  }
  const std::size_t type_at = at + 1;  // just past the terminating zero
  // The zero byte was inside the message, so type_at is at most the size and this cannot wrap
  // either.
  if (query.size() - type_at < 4) return std::nullopt;
  return type_at + 4;
}

}  // namespace

std::optional<DnsQuestion> extract_question(std::span<const std::uint8_t> query) {
  DnsQuestion question;
  std::optional<std::size_t> end = walk_question(query, &question.name);
  // A walk that fails midway may have left some labels in the name; they are dropped with the
  // local question.
  if (!end) return std::nullopt;
  question.end = *end;
  question.qtype = read_u16(query, *end - 4);
  question.qclass = read_u16(query, *end - 2);
  return question;
}

std::vector<std::uint8_t> build_nxdomain_reply(std::span<const std::uint8_t> query) {
  if (query.size() < kDnsHeaderSize) {
    std::vector<std::uint8_t> reply(kDnsHeaderSize, 0);
    reply[2] = 0x84;
    reply[3] = 0x83;
    return reply;
  }
  // The query's own header and question, with the header's counts and flags rewritten.
  const std::optional<std::size_t> end = walk_question(query, nullptr);
  // A question ends after the header; the max() only tells the optimiser so.
  const std::size_t length = std::max(end.value_or(kDnsHeaderSize), kDnsHeaderSize);
  std::vector<std::uint8_t> reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(length));
  // Clears all but the ID, so the query's opcode and record counts do not reach the reply, which
  // carries no records.
  std::fill(reply.begin() + 2, reply.begin() + static_cast<std::ptrdiff_t>(kDnsHeaderSize), std::uint8_t{0});
  // 0x84 is QR and AA; RD is the one bit kept. Query flags of 0x79 (opcode 15, RD) give 0x85.
  reply[2] = static_cast<std::uint8_t>(0x84 | (query[2] & 0x01));
  reply[3] = 0x83;
  if (end) reply[5] = 1;
  return reply;
}

bool accept_dns_reply(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply) {
  if (reply.size() < kDnsHeaderSize || query.size() < 2) return false;
  if (reply[0] != query[0] || reply[1] != query[1]) return false;
  if ((reply[2] & 0x80) == 0) return false;
  const std::uint8_t rcode = reply[3] & 0x0F;
  return rcode == 0 || rcode == 3;
}

bool same_question(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply) {
  const std::optional<std::size_t> end = walk_question(query, nullptr);
  // Nothing to compare counts as a match, so true means "no mismatch seen", not "verified".
  if (!end || reply.size() < kDnsHeaderSize || read_u16(reply, 4) != 1) return true;
  if (reply.size() < *end) return false;
  const auto fold = [](std::uint8_t byte) {
    return static_cast<std::uint8_t>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
  };
  // The name, its length bytes included, is compared with folding; lengths are at most 63, below
  // 'A' (65), so folding leaves them alone. Type and class must match exactly: folded, QTYPE 65
  // (0x41) would equal 97 (0x61).
  const std::size_t name_end = *end - 4;
  for (std::size_t at = kDnsHeaderSize; at < name_end; ++at) {
    if (fold(query[at]) != fold(reply[at])) return false;
  }
  return std::equal(query.begin() + static_cast<std::ptrdiff_t>(name_end), query.begin() + static_cast<std::ptrdiff_t>(*end),
                    reply.begin() + static_cast<std::ptrdiff_t>(name_end));
}

}  // namespace brivel::dns_guard
