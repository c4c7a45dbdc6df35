/*
 * Turns one raw DNS query into the bytes of its reply. respond() reads the question, takes the
 * first matching rule and then falls through a chain of early returns: the rule's own verdict, a
 * missing server, the address strategy, the fake range and last the table. Once the question is
 * read, each of these ways out passes through record() and build_reply(), so the log and the
 * client see the same code. Only the fake-address maps change between queries, and mutex_ guards
 * them.
 */
#include "sim/engine/dns_answers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "domain_routing/dns_guard/dns_message.h"
#include "sim/routes.h"

namespace brivel::sim::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kTypeHttps = 65;
// Response codes share a byte with the RA bit in build_reply, so they must fit its low four bits.
constexpr std::uint8_t kFormErr = 1;
constexpr std::uint8_t kServFail = 2;
constexpr std::uint8_t kNxDomain = 3;
constexpr std::uint8_t kRefused = 5;

// DNS numbers go high byte first, whatever the byte order of the machine.
void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put32(Bytes& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value));
}

// Holds the type and the bare payload; build_reply adds the name, class, TTL and length.
struct Record {
  std::uint16_t type;
  Bytes data;
};

// Takes the address in host order: 0x0A000001 becomes 10, 0, 0, 1.
Bytes a_data(std::uint32_t address) {
  Bytes out;
  put32(out, address);
  return out;
}

// An HTTPS record as public resolvers give for a site: priority 1, the owner as target, and the
// address hints a client may connect to without asking for A or AAAA.
Bytes https_data(const std::vector<std::uint32_t>& ipv4, const std::vector<std::array<std::uint8_t, 16>>& ipv6) {
  Bytes out;
  put16(out, 1);
  out.push_back(0);  // target "."
  // Parameters must appear in ascending key order, so key 4 goes before key 6. An empty list
  // writes no parameter. Two IPv4 addresses give a length of 8.
  if (!ipv4.empty()) {
    put16(out, 4);  // ipv4hint
    put16(out, static_cast<std::uint16_t>(4 * ipv4.size()));
    for (std::uint32_t address : ipv4) put32(out, address);
  }
  if (!ipv6.empty()) {
    put16(out, 6);  // ipv6hint
    put16(out, static_cast<std::uint16_t>(16 * ipv6.size()));
    for (const auto& address : ipv6) out.insert(out.end(), address.begin(), address.end());
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(const std::string& text) {
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

// A reply echoing the query's ID, opcode, RD and question, with `records` as its answers.
Bytes build_reply(std::span<const std::uint8_t> query, const dns_guard::DnsQuestion* question, std::uint8_t rcode,
                  const std::vector<Record>& records, std::uint32_t ttl) {
  Bytes out;
  // Short queries get here too, as the reply to an unreadable question; missing ID bytes become
  // zero.
  put16(out, query.size() >= 2 ? static_cast<std::uint16_t>(query[0] << 8 | query[1]) : 0);
  const std::uint8_t flags_high = query.size() >= 3 ? query[2] : 0;
  // The mask 0x79 keeps the opcode and RD but clears AA and TC, so a plain query's 0x01 becomes
  // 0x81.
  out.push_back(static_cast<std::uint8_t>(0x80 | (flags_high & 0x79)));  // QR, opcode, RD
  out.push_back(static_cast<std::uint8_t>(0x80 | rcode));                // RA
  put16(out, question != nullptr ? 1 : 0);
  put16(out, question != nullptr ? static_cast<std::uint16_t>(records.size()) : 0);
  put16(out, 0);
  put16(out, 0);
  // Without a question the reply is the bare 12-byte header with all four counts zero.
  if (question == nullptr) return out;
  // Copied raw, so the client gets its own spelling back although matching uses lower case.
  out.insert(out.end(), query.begin() + dns_guard::kDnsHeaderSize, query.begin() + static_cast<std::ptrdiff_t>(question->end));
  for (const Record& record : records) {
    // The top two bits mark a pointer and the rest is offset 12, which holds only because the
    // question follows the header directly.
    put16(out, 0xC00C);  // the question's name
    put16(out, record.type);
    put16(out, 1);
    put32(out, ttl);
    put16(out, static_cast<std::uint16_t>(record.data.size()));
    out.insert(out.end(), record.data.begin(), record.data.end());
  }
  return out;
}

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char above 127 may have.
std::string lower(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

}  // namespace

DnsResponder::DnsResponder(StandInConfig config, std::vector<EngineAnswer> table, std::string fake_answer,
                           std::shared_ptr<QueryLog> log)
    : config_(std::move(config)), table_(std::move(table)), fake_answer_(std::move(fake_answer)), log_(std::move(log)) {}

// A null server means that no server took part; its address and interface are then logged as
// empty.
void DnsResponder::record(const DnsQuery& asked, std::string answered_by, const DnsServer* server, std::uint8_t rcode) {
  if (log_ == nullptr) return;
  log_->record(QueryRecord{asked.inbound, asked.name, asked.qtype, std::move(answered_by),
                           server != nullptr ? server->address : "", server != nullptr ? server->bind_interface : "", rcode});
}

std::uint32_t DnsResponder::fake_address(const DnsServer& server, const std::string& name) {
  // Lookup and allocation share one lock, so two threads asking for the same new name get the same
  // address.
  std::lock_guard lock(mutex_);
  auto& names = fake_by_server_[server.tag];
  if (auto found = names.find(name); found != names.end()) return found->second;
  // Host offsets 2 .. size-2 in turn; when the range is used up the oldest addresses are reused.
  const std::uint32_t size = server.fake_length == 0 ? 0xffffffffu : (std::uint32_t{1} << (32 - server.fake_length));
  std::uint32_t& next = next_offset_[server.tag];
  // A new server's offset starts at zero in the map, so this check also handles the first use.
  if (next < 2 || next > size - 2) next = 2;
  const std::uint32_t address = server.fake_base + next++;
  // After a wrap the address may still belong to an older name. That entry goes first, so no two
  // names of one server share an address; the older name gets a new one when next asked.
  std::erase_if(names, [&](const auto& entry) { return entry.second == address; });
  names[name] = address;
  return address;
}

std::vector<std::uint8_t> DnsResponder::respond(std::span<const std::uint8_t> query, const std::string& inbound) {
  std::optional<dns_guard::DnsQuestion> question = dns_guard::extract_question(query);
  if (!question) return build_reply(query, nullptr, kFormErr, {}, 0);
  // Lowered once here, so rules, fake addresses and the table all see one spelling of a name.
  const DnsQuery asked{inbound, lower(question->name), question->qtype, std::nullopt};

  const DnsRule* chosen = nullptr;
  // The first match wins, so the order of the rules in the configuration counts.
  for (const DnsRule& rule : config_.rules) {
    if (rule_matches(rule.match, asked)) {
      chosen = &rule;
      break;
    }
  }
  if (chosen != nullptr && chosen->action == "predefined") {
    record(asked, "predefined", nullptr, chosen->rcode);
    return build_reply(query, &*question, chosen->rcode, {}, 0);
  }
  if (chosen != nullptr && chosen->action == "reject") {
    record(asked, "reject", nullptr, kRefused);
    return build_reply(query, &*question, kRefused, {}, 0);
  }
  // Any action other than the two above is taken as naming a server; without a matching rule the
  // final server is used.
  const DnsServer* server = config_.server(chosen != nullptr ? chosen->server : config_.final_server);
  if (server == nullptr) {
    record(asked, "", nullptr, kRefused);
    return build_reply(query, &*question, kRefused, {}, 0);
  }
  const std::optional<std::uint32_t> rewrite = chosen != nullptr ? chosen->rewrite_ttl : std::nullopt;

  // The default strategy applies to a client's query once a rule has chosen a server: an AAAA query
  // under "ipv4_only" gets an empty NOERROR before that server is asked.
  if (asked.qtype == kTypeAaaa && config_.strategy == "ipv4_only") {
    record(asked, "strategy", nullptr, 0);
    return build_reply(query, &*question, 0, {}, 0);
  }
  if (server->type == "fakeip") {
    // A range for A only: any other type is an error of the server (no inet6_range is ever served).
    if (asked.qtype != kTypeA) {
      record(asked, server->tag, server, kServFail);
      return build_reply(query, &*question, kServFail, {}, 0);
    }
    record(asked, server->tag, server, 0);
    // A configured fake answer goes out for every name and leaves the range untouched; text that
    // does not parse as an address yields 0.0.0.0.
    std::optional<std::uint32_t> address =
        fake_answer_.empty() ? std::optional(fake_address(*server, asked.name)) : parse_address(fake_answer_);
    return build_reply(query, &*question, 0, {{kTypeA, a_data(address.value_or(0))}}, rewrite.value_or(kDefaultFakeTtl));
  }
  // The comparison is exact against a lowered name, so table entries must be in lower case; of
  // duplicates the first is used.
  auto found = std::find_if(table_.begin(), table_.end(), [&](const EngineAnswer& a) { return a.name == asked.name; });
  record(asked, server->tag, server, found == table_.end() ? kNxDomain : 0);
  if (found == table_.end()) return build_reply(query, &*question, kNxDomain, {}, 0);
  std::vector<std::uint32_t> ipv4;
  for (const std::string& text : found->ipv4) {
    // Addresses that do not parse are left out, and the rest are still served.
    if (std::optional<std::uint32_t> address = parse_address(text)) ipv4.push_back(*address);
  }
  std::vector<std::array<std::uint8_t, 16>> ipv6;
  for (const std::string& text : found->ipv6) {
    if (std::optional<std::array<std::uint8_t, 16>> address = parse_ipv6(text)) ipv6.push_back(*address);
  }
  // The list may stay empty: a known name without data for the asked type gets NOERROR with no
  // answers, while NXDOMAIN is kept for names absent from the table.
  std::vector<Record> records;
  if (asked.qtype == kTypeA) {
    for (std::uint32_t address : ipv4) records.push_back({kTypeA, a_data(address)});
  } else if (asked.qtype == kTypeAaaa) {
    for (const auto& address : ipv6) records.push_back({kTypeAaaa, Bytes(address.begin(), address.end())});
  } else if (asked.qtype == kTypeHttps && (!ipv4.empty() || !ipv6.empty())) {
    records.push_back({kTypeHttps, https_data(ipv4, ipv6)});
  }
  return build_reply(query, &*question, 0, records, rewrite.value_or(kDefaultTableTtl));
}

}  // namespace brivel::sim::engine
