/*
 * Takes the Setup DNS entry of the Cisco service out of the dynamic store and later puts it back,
 * with the journal as the memory between the two. Removal saves the entry, writes the journal,
 * deletes the key, confirms that it is gone and flushes the DNS cache. Because the journal is
 * written before the store changes, a run that stops halfway leaves a record to restore from.
 */
#include "transaction/cisco_dns.h"

#include <fmt/core.h>

#include "control/operation_context.h"
#include "network/dns_lookup.h"
#include "network/dynamic_store.h"
#include "transaction/journal_store.h"

namespace brivel::transaction {
namespace {

// The pending flag is cleared only after a successful flush; after a failure it stays set, so a
// later removal call can try again.
Result<void> flush_and_clear(const std::filesystem::path& folder, settings::Journal& journal) {
  if (Result<void> flushed = network::flush_dns_cache(); !flushed) return flushed;
  journal.dns_flush_pending = false;
  return write_journal(folder, journal);
}

}  // namespace

// For the service B2C3 the key is Setup:/Network/Service/B2C3/DNS.
std::string setup_dns_key(std::string_view service_id) {
  return fmt::format("{}:/Network/Service/{}/DNS", "Setup", service_id);
}

Result<void> remove_cisco_dns_override(const std::filesystem::path& folder, settings::Journal& journal,
                                       const std::vector<std::string>& corporate_servers) {
  if (Result<void> checked = control::check_operation(); !checked) return checked;
  if (corporate_servers.empty()) return fail("Cisco ещё не передал корпоративный DNS");
  const std::string key = setup_dns_key(journal.service.id);
  Result<std::optional<plist::Value>> first = network::copy_store_value(key);
  if (!first) return fail(first.error());
  const std::vector<std::string> servers = network::string_array_field(*first, "ServerAddresses");
  // Vector equality also compares order, so the same servers listed in another order count as an
  // override to remove.
  if (servers.empty() || servers == corporate_servers) {
    // Nothing is left to remove, but an earlier call may have deleted the key without finishing
    // the flush.
    if (!journal.dns_flush_pending) return {};
    return flush_and_clear(folder, journal);
  }

  if (journal.dns_removed) {
    // The entry came back after our removal: only the very entry we saved may be removed again.
    if (journal.dns_before != *first) return fail("DNS изменён другой программой. Проверьте профиль Cisco");
  } else {
    journal.dns_before = *first;
    journal.dns_removed = true;
  }
  journal.dns_flush_pending = true;
  if (Result<void> written = write_journal(folder, journal); !written) return written;

  if (Result<void> checked = control::check_operation(); !checked) return checked;
  // The second read catches an entry that changed while the journal was being written.
  Result<std::optional<plist::Value>> second = network::copy_store_value(key);
  if (!second) return fail(second.error());
  if (*second != *first) return fail("DNS изменился во время проверки. Повторите операцию");
  if (Result<void> removed = network::set_store_value(key, std::nullopt); !removed) return removed;
  Result<std::optional<plist::Value>> third = network::copy_store_value(key);
  if (!third) return fail(third.error());
  if (*third) return fail("Переопределение DNS Cisco не снято");
  return flush_and_clear(folder, journal);
}

Result<void> restore_cisco_dns_override(const std::filesystem::path& folder, settings::Journal& journal) {
  if (!journal.dns_removed) return {};
  const std::string key = setup_dns_key(journal.service.id);
  Result<std::optional<plist::Value>> present = network::copy_store_value(key);
  if (!present) return fail(present.error());
  // An entry that is already present is left as it is, whoever wrote it; only the flags are
  // cleared.
  if (!*present) {
    // A saved "nothing" needs no write: the key is absent already, and removing an absent key is
    // a refusal of the store.
    if (journal.dns_before) {
      if (Result<void> written = network::set_store_value(key, journal.dns_before); !written) return written;
    }
    Result<std::optional<plist::Value>> back = network::copy_store_value(key);
    if (!back) return fail(back.error());
    if (*back != journal.dns_before) return fail("Восстановление DNS не подтверждено");
  }
  // An earlier return on failure keeps dns_removed set, so restore can be called again.
  journal.dns_removed = false;
  journal.dns_flush_pending = false;
  return write_journal(folder, journal);
}

}  // namespace brivel::transaction
