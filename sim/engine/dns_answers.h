#pragma once
// The stand-in engine's DNS: each query is matched against the configuration's DNS rules in order
// ("dns.final" when none matches); a fake-IP server hands out addresses from its range, one per name
// (A only), and every other server answers from the world's table without being contacted, as a real
// resolver would: A and AAAA records, and an HTTPS record carrying both as hints. "ipv4_only" in
// dns.strategy empties AAAA answers once a rule has chosen a server. Thread-safe: the
// UDP loop and the TCP connection threads share one responder.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sim/engine/query_log.h"
#include "sim/engine/stand_in_config.h"
#include "sim/engine_world.h"

namespace brivel::sim::engine {

// Seconds of a fake answer when its rule sets none, and of a table answer.
inline constexpr std::uint32_t kDefaultFakeTtl = 1;
inline constexpr std::uint32_t kDefaultTableTtl = 60;

class DnsResponder {
 public:
  // `log`, when given, records every answered query.
  DnsResponder(StandInConfig config, std::vector<EngineAnswer> table, std::string fake_answer,
               std::shared_ptr<QueryLog> log = nullptr);

  // The reply to one query that arrived on the listener `inbound`; FORMERR for a query whose question
  // cannot be read.
  std::vector<std::uint8_t> respond(std::span<const std::uint8_t> query, const std::string& inbound);

 private:
  std::uint32_t fake_address(const DnsServer& server, const std::string& name);
  void record(const DnsQuery& asked, std::string answered_by, const DnsServer* server, std::uint8_t rcode);

  StandInConfig config_;
  std::vector<EngineAnswer> table_;
  std::string fake_answer_;
  std::shared_ptr<QueryLog> log_;
  std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::uint32_t>> fake_by_server_;  // server tag -> name -> address
  std::map<std::string, std::uint32_t> next_offset_;                           // server tag -> next host offset
};

}  // namespace brivel::sim::engine
