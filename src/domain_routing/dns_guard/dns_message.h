#pragma once
// DNS message bytes as the DNS guard (and the stand-in engine) read and make them: the header, the
// one question a query carries, the guard's own NXDOMAIN reply and the check of an upstream reply.
// Pure functions on byte spans; safe from any thread. No Result here: the fuzz target builds this file
// alone with clang.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brivel::dns_guard {

inline constexpr std::size_t kDnsHeaderSize = 12;

struct DnsHeader {
  std::uint16_t id = 0;
  std::uint8_t flags_high = 0;  // QR, opcode, AA, TC, RD
  std::uint8_t flags_low = 0;   // RA, Z, RCODE
  std::uint16_t qdcount = 0;
  std::uint16_t ancount = 0;
  std::uint16_t nscount = 0;
  std::uint16_t arcount = 0;

  bool is_response() const { return (flags_high & 0x80) != 0; }
  bool recursion_desired() const { return (flags_high & 0x01) != 0; }
  std::uint8_t rcode() const { return flags_low & 0x0F; }
};

// None when the message is shorter than a header.
std::optional<DnsHeader> parse_dns_header(std::span<const std::uint8_t> message);

// The single question of a query, found by the guard's strict walk: QDCOUNT exactly 1, plain labels of
// at most 63 bytes (no compression pointers), every length byte below offset 268, the terminating
// zero and the 4 bytes of QTYPE and QCLASS inside the message.
struct DnsQuestion {
  std::size_t end = 0;   // offset just past QCLASS; the question's bytes are [12, end)
  std::string name;      // labels joined by '.', bytes as sent, no trailing dot; "" for the root
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
};
std::optional<DnsQuestion> extract_question(std::span<const std::uint8_t> query);

// The guard's answer to a query it does not forward or whose forward failed: the query's ID, QR and AA
// set, RD copied, RA set, RCODE 3, and the question echoed when extract_question finds it (else the
// header alone with QDCOUNT 0). A query shorter than a header gets ID 0 and flags 0x84 0x83.
std::vector<std::uint8_t> build_nxdomain_reply(std::span<const std::uint8_t> query);

// True when an upstream reply may go to the client: at least a header, the query's ID, the QR bit, and
// RCODE 0 (NOERROR) or 3 (NXDOMAIN).
bool accept_dns_reply(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply);

// False only when the query has the question extract_question finds, the reply has one question too,
// and its bytes differ (the name's ASCII letters compared without case): a reply that came too late for
// an earlier query under the same forwarded ID, not an answer to this one.
bool same_question(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply);

}  // namespace brivel::dns_guard
