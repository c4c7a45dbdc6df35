#pragma once
// MemoryDynamicStore: the dynamic store for unit tests, in memory. Install it with
// ScopedDynamicStore. Keys keep their XML values as given; `fail_writes` makes every set and
// remove refuse, `fail_reads` every copy and key list. Thread-safe.
#include <map>
#include <mutex>

#include "platform/dynamic_store.h"

namespace brivel::platform {

class MemoryDynamicStore final : public DynamicStore {
 public:
  bool fail_reads = false;
  bool fail_writes = false;

  Result<std::optional<std::string>> copy_value_xml(std::string_view key) override;
  Result<void> set_value_xml(std::string_view key, std::string_view xml) override;
  Result<void> remove_value(std::string_view key) override;
  Result<std::vector<std::string>> copy_key_list(std::string_view pattern) override;

  std::map<std::string, std::string> values() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace brivel::platform
