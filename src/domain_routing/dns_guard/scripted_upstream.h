#pragma once
// Test support: a loopback DNS server on one port for UDP and TCP that answers by a script, so the
// guard's tests can play the engine: clean answers, silence, wrong IDs, bad codes, slow replies.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "domain_routing/dns_guard/dns_test_client.h"
#include "platform/unique_fd.h"

namespace brivel::dns_guard::testing {

using platform::UniqueFd;

struct UpstreamScript {
  // The reply to a query; none is silence. Over TCP the reply is framed, unless `raw_tcp` is set:
  // then its bytes go out as they are (to send a broken frame) and the connection closes.
  std::function<std::optional<Bytes>(const Bytes& query)> reply;
  std::chrono::milliseconds delay{0};
  bool raw_tcp = false;
};

class ScriptedUpstream {
 public:
  // Port 0: a free port, the same for UDP and TCP.
  explicit ScriptedUpstream(UpstreamScript script, std::uint16_t port = 0);
  ~ScriptedUpstream();
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  unsigned udp_queries() const { return udp_queries_.load(); }
  unsigned tcp_queries() const { return tcp_queries_.load(); }
  // While held, replies wait (past their delay) until release().
  void hold();
  void release();

 private:
  struct PendingReply {
    Bytes reply;
    std::vector<std::uint8_t> client;  // the sockaddr bytes
    std::chrono::steady_clock::time_point due;
  };
  void serve();
  void serve_tcp(UniqueFd connection);
  bool wait_until_due(std::chrono::steady_clock::time_point due);  // false when stopping

  UpstreamScript script_;
  std::uint16_t port_ = 0;
  UniqueFd udp_, listener_;
  std::atomic<unsigned> udp_queries_{0}, tcp_queries_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool stopping_ = false;
  std::vector<std::thread> connections_;  // under mutex_
  std::thread server_;
};

// Waits up to `limit` for `condition`; true when it came.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace brivel::dns_guard::testing
