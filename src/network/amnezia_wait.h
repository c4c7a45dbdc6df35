#pragma once
// Joint mode's view of the AmneziaWG tunnel: waiting for it to come up while the Cisco session stays
// connected, and a watcher thread that cancels the owner's operation when either connection is lost.
// The wait runs on the caller's thread under its operation context; the watcher is one extra thread
// sharing only three atomic flags with its owner.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "control/operation_context.h"
#include "core/error.h"

namespace brivel::network {

// AmneziaVPN's firewall tables, reached through the switching transaction, which journals every
// addition before it is made (so a rollback removes it) and owns the journal and its folder.
class AmneziaPfAccess {
 public:
  virtual ~AmneziaPfAccess() = default;
  // Whether pf runs with AmneziaVPN's anchors and their tables.
  virtual Result<bool> read_tables() = 0;
  // Adds a VPN server to the table of allowed networks.
  virtual Result<void> allow_server(std::string_view address) = 0;
  // Adds a corporate DNS server to the table of allowed DNS addresses.
  virtual Result<void> allow_dns_server(std::string_view address) = 0;
};

// What one wait needs; the caller owns it and reads the two cells afterwards.
struct AmneziaWait {
  std::chrono::seconds time_limit{};        // the profile's connection time-out
  std::string cisco_service_id;
  std::set<std::string> vpn_server_addresses;  // dotted IPv4, ascending by bytes
  std::vector<std::string> corporate_dns_servers;
  AmneziaPfAccess* pf = nullptr;             // required
  // When the first Reasserting seen ends its grace; never restarted.
  std::optional<control::MonotonicClock::time_point> reasserting_until;
  std::optional<std::string> last_pf_error;  // the last failed table read, cleared by a good one
};

inline constexpr std::string_view kAmneziaWaitEnded =
    "Ожидание Amnezia завершилось. Подключите AmneziaWG без раздельного туннелирования и повторите режим";

// The tunnel's interface once it showed the same one in two passes in a row with Cisco connected.
Result<std::string> wait_for_amnezia(AmneziaWait& wait);

struct JointWatcher {
  std::shared_ptr<control::CancelToken> stop;      // the owner sets it to end the thread
  std::shared_ptr<std::atomic<bool>> watch_cisco;  // the owner sets it once Cisco is up
  std::thread thread;
};

// Watches every 2 s that `expected_interface` still carries the tunnel and, once asked, that the
// Cisco service stays connected; a loss prints one line on standard error and cancels `owner`.
JointWatcher start_joint_watcher(std::string expected_interface, std::string cisco_service_id,
                                 std::shared_ptr<control::CancelToken> owner);

}  // namespace brivel::network
