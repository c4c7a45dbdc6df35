#pragma once
// The address of the AmneziaWG tunnel's server, asked over the tunnel's own control socket
// ("/var/run/amneziawg/<interface>.sock", WireGuard's userspace "get=1" exchange). The socket is
// trusted only in a root-owned folder that group and others cannot write and with a root peer.
// No state; any thread. The exchange is bounded to 2 s within the calling thread's context.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brivel::network {

inline constexpr std::string_view kAmneziaSocketFolder = "/var/run/amneziawg";
inline constexpr std::size_t kMaxAmneziaAnswer = 65536;
inline constexpr std::size_t kMaxAmneziaLine = 4096;

// Distinct dotted IPv4 texts, ascending by bytes.
using AmneziaEndpoints = std::set<std::string>;

// Reads the answer as it arrives, in pieces of any size. Not thread-safe; one per exchange.
class AmneziaAnswerReader {
 public:
  // The endpoints once the empty line that ends the answer has come; none while more is needed.
  Result<std::optional<AmneziaEndpoints>> feed(std::string_view bytes);

 private:
  Result<std::optional<AmneziaEndpoints>> take_line(std::string_view line);

  std::string pending_;
  std::size_t total_ = 0;
  AmneziaEndpoints endpoints_;
  bool errno_zero_ = false;
};

// The address of an "endpoint=" value: IPv4 and port, checked; the address alone is kept.
Result<std::string> parse_amnezia_endpoint(std::string_view value);

Result<AmneziaEndpoints> read_amnezia_endpoint(std::string_view interface);

}  // namespace brivel::network
