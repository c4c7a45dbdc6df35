/*
 * Chooses which dynamic store a caller talks to and implements the in-memory one.
 * open_dynamic_store returns a thin session on the installed store if there is one, and otherwise
 * opens the system's. MemoryDynamicStore guards its values with a mutex and can be told to fail
 * reads or writes.
 */
#include "platform/dynamic_store.h"

#include <atomic>
#include <regex>

#include "platform/memory_dynamic_store.h"

namespace brivel::platform {
namespace {

// Not owned: the installed store must outlive its installation.
std::atomic<DynamicStore*> g_installed{nullptr};

// A borrowed session of the installed test store.
class BorrowedStore final : public DynamicStore {
 public:
  // Holds only a reference, so closing the session leaves the store and its values in place, and
  // the store must outlive the session.
  explicit BorrowedStore(DynamicStore& store) : store_(store) {}
  Result<std::optional<std::string>> copy_value_xml(std::string_view key) override { return store_.copy_value_xml(key); }
  Result<void> set_value_xml(std::string_view key, std::string_view xml) override { return store_.set_value_xml(key, xml); }
  Result<void> remove_value(std::string_view key) override { return store_.remove_value(key); }
  Result<std::vector<std::string>> copy_key_list(std::string_view pattern) override { return store_.copy_key_list(pattern); }

 private:
  DynamicStore& store_;
};

}  // namespace

// Defined per system.
Result<std::unique_ptr<DynamicStore>> open_system_dynamic_store(std::string_view client_name);

Result<std::unique_ptr<DynamicStore>> open_dynamic_store(std::string_view client_name) {
  // Looked up only on opening; a session that is already open keeps its store when another is
  // installed.
  if (DynamicStore* installed = g_installed.load()) return std::make_unique<BorrowedStore>(*installed);
  return open_system_dynamic_store(client_name);
}

// Remembers the store it replaces, so installations nest as long as they end in reverse order.
ScopedDynamicStore::ScopedDynamicStore(DynamicStore& store) : previous_(g_installed.exchange(&store)) {}
ScopedDynamicStore::~ScopedDynamicStore() { g_installed.store(previous_); }

Result<std::vector<std::string>> match_keys(const std::vector<std::string>& keys, std::string_view pattern) {
  std::regex expression;
  try {
    expression = std::regex(std::string(pattern), std::regex::extended);
  } catch (const std::regex_error& error) {
    return fail(Error::message(error.what()).context("Ошибка SystemConfiguration"));
  }
  std::vector<std::string> matching;
  for (const std::string& key : keys) {
    // A match anywhere in the key is enough, so a pattern for the whole key needs its own ^ and $.
    if (std::regex_search(key, expression)) matching.push_back(key);
  }
  return matching;
}

Result<std::optional<std::string>> MemoryDynamicStore::copy_value_xml(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (fail_reads) return fail("Ошибка SystemConfiguration");
  auto found = values_.find(key);
  // A missing key is a success without a value, which keeps it apart from a failed read.
  if (found == values_.end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

Result<void> MemoryDynamicStore::set_value_xml(std::string_view key, std::string_view xml) {
  std::lock_guard lock(mutex_);
  if (fail_writes) return fail("the store refused the change");
  values_.insert_or_assign(std::string(key), std::string(xml));
  return {};
}

Result<void> MemoryDynamicStore::remove_value(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (fail_writes) return fail("the store refused the change");
  auto found = values_.find(key);
  // Unlike reading, removing a missing key is an error.
  if (found == values_.end()) return fail("no such key");
  values_.erase(found);
  return {};
}

Result<std::vector<std::string>> MemoryDynamicStore::copy_key_list(std::string_view pattern) {
  std::vector<std::string> keys;
  {
    // The lock covers only the copying of the keys; the matching runs on the copy and holds up no
    // other thread.
    std::lock_guard lock(mutex_);
    if (fail_reads) return fail("Ошибка SystemConfiguration");
    for (const auto& entry : values_) keys.push_back(entry.first);
  }
  return match_keys(keys, pattern);
}

// Returns a copy, which later changes to the store do not touch.
std::map<std::string, std::string> MemoryDynamicStore::values() const {
  std::lock_guard lock(mutex_);
  return {values_.begin(), values_.end()};
}

}  // namespace brivel::platform
