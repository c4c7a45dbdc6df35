#pragma once
// The stand-in engine's record of the DNS queries it answered: which listener each came in on, and
// which server answered it (or which rule refused it), one line per query in
// ".sim/engine-queries.log" of the sysroot. Tests read it to learn who was asked for a name; the real
// engine keeps no such record. Bounded: past kMaxQueryLogBytes nothing more is written.
// Thread-safe: the UDP loop and the TCP threads share one log.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace brivel::sim::engine {

inline constexpr std::size_t kMaxQueryLogBytes = 1024 * 1024;

struct QueryRecord {
  std::string inbound;         // the listener's tag ("dns", "dns-health")
  std::string name;            // as asked, lower case; control characters and tabs become '?'
  std::uint16_t qtype = 0;
  std::string answered_by;     // the server's tag, or "predefined" / "reject" for a rule's own answer
  std::string server;          // the address that server would ask ("" for fakeip and rule answers)
  std::string bind_interface;  // the interface that server's queries would leave by ("" for the system's routes)
  int rcode = 0;

  bool operator==(const QueryRecord&) const = default;
};

std::filesystem::path query_log_file(const std::filesystem::path& sysroot);

class QueryLog {
 public:
  explicit QueryLog(const std::filesystem::path& file);  // appends; a file that cannot be opened records nothing
  void record(const QueryRecord& query);

 private:
  std::mutex mutex_;
  platform::UniqueFd fd_;
  std::size_t size_ = 0;
};

// Every record of the log, oldest first; a missing log reads as none.
Result<std::vector<QueryRecord>> read_query_log(const std::filesystem::path& file);

}  // namespace brivel::sim::engine
