#pragma once
// The Cisco service's setup DNS entry ("Setup:/Network/Service/{id}/DNS"), whose servers override
// the corporate ones the connection reports: saved in the switch journal, removed and verified, and
// put back on rollback. Callers hold the operation lock; the journal passed in is changed in place.
// Runs on the calling thread under its operation context.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "settings/model/journal.h"

namespace brivel::transaction {

std::string setup_dns_key(std::string_view service_id);

// Removes the setup entry when it names servers other than `corporate_servers` (in order).
Result<void> remove_cisco_dns_override(const std::filesystem::path& folder, settings::Journal& journal,
                                       const std::vector<std::string>& corporate_servers);
// Puts the saved entry back unless the key has been set again meanwhile. Flushes nothing.
Result<void> restore_cisco_dns_override(const std::filesystem::path& folder, settings::Journal& journal);

}  // namespace brivel::transaction
