#pragma once
// The system's dynamic store of live network configuration: keys holding property-list values,
// exchanged here in their XML form. Each DynamicStore is one session: open it for one operation
// and drop it. On Linux the store is a folder of the simulated Mac that the sim's scutil reads too.
// A session is used by one thread; separate sessions may run on any threads and processes.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace brivel::platform {

class DynamicStore {
 public:
  virtual ~DynamicStore() = default;
  // The key's value as an XML property list; none when the store has no such key.
  virtual Result<std::optional<std::string>> copy_value_xml(std::string_view key) = 0;
  // Stores `xml`, an XML property list, as the key's value.
  virtual Result<void> set_value_xml(std::string_view key, std::string_view xml) = 0;
  // Removing a key the store does not hold is a refusal.
  virtual Result<void> remove_value(std::string_view key) = 0;
  // The keys matching the POSIX extended regular expression `pattern`.
  virtual Result<std::vector<std::string>> copy_key_list(std::string_view pattern) = 0;
};

Result<std::unique_ptr<DynamicStore>> open_dynamic_store(std::string_view client_name);

// The folder of the Linux stand-in: one file per key, named by the key's percent-encoded bytes.
std::filesystem::path dynamic_store_folder();

// For store implementations: the `keys` that match `pattern`, in the given order.
Result<std::vector<std::string>> match_keys(const std::vector<std::string>& keys, std::string_view pattern);

// Test seam: while installed, open_dynamic_store on every thread returns sessions of `store`.
class ScopedDynamicStore {
 public:
  explicit ScopedDynamicStore(DynamicStore& store);
  ~ScopedDynamicStore();
  ScopedDynamicStore(const ScopedDynamicStore&) = delete;
  ScopedDynamicStore& operator=(const ScopedDynamicStore&) = delete;

 private:
  DynamicStore* previous_;
};

}  // namespace brivel::platform
