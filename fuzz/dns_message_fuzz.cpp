// libFuzzer target for the DNS guard's byte handling: the question walk, the guard's own NXDOMAIN and
// the check of upstream replies. Built and run as fuzz/README.md says.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "domain_routing/dns_guard/dns_message.h"
#include "fuzz_check.h"

using namespace brivel::dns_guard;
using brivel::fuzz::check;

// The first byte splits the rest into a query and an upstream reply.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::size_t split = std::min<std::size_t>(data[0] * 2, rest.size());
  const std::span<const std::uint8_t> query = rest.first(split);
  const std::span<const std::uint8_t> reply = rest.subspan(split);

  const std::vector<std::uint8_t> nxdomain = build_nxdomain_reply(query);
  check(nxdomain.size() >= kDnsHeaderSize);
  check((nxdomain[2] & 0xFE) == 0x84 && nxdomain[3] == 0x83);
  check(nxdomain[4] == 0 && std::all_of(nxdomain.begin() + 6, nxdomain.begin() + 12, [](auto b) { return b == 0; }));
  const std::optional<DnsQuestion> question = extract_question(query);
  if (query.size() < kDnsHeaderSize) {
    check(nxdomain[0] == 0 && nxdomain[1] == 0 && nxdomain[2] == 0x84 && nxdomain.size() == kDnsHeaderSize);
  } else {
    check(nxdomain[0] == query[0] && nxdomain[1] == query[1] && (nxdomain[2] & 1) == (query[2] & 1));
    // The guard's reply is one an upstream could give: it passes the guard's own check.
    check(accept_dns_reply(query, nxdomain));
  }
  if (question) {
    check(nxdomain[5] == 1 && nxdomain.size() == question->end);
    check(std::memcmp(nxdomain.data() + 12, query.data() + 12, question->end - 12) == 0);
    check(question->name.size() <= 255 && question->end <= query.size());
  } else {
    check(nxdomain[5] == 0 && nxdomain.size() == kDnsHeaderSize);
  }

  const bool accepted = accept_dns_reply(query, reply);
  const std::optional<DnsHeader> header = parse_dns_header(reply);
  if (accepted) {
    check(header && header->is_response() && (header->rcode() == 0 || header->rcode() == 3));
    check(query.size() >= 2 && header->id == ((query[0] << 8) | query[1]));
  }
  return 0;
}
