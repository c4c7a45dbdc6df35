/*
 * Creates the first state of a switch journal and converts journals to pretty JSON and back
 * through the record declared in the header.
 */
#include "settings/model/journal.h"

namespace brivel::settings {

Journal new_journal(std::uint32_t uid, config::Config config, Service service, std::string gateway,
                    std::string interface, std::string hosts) {
  Journal journal;
  journal.uid = uid;
  journal.config = std::move(config);
  journal.service = std::move(service);
  journal.gateway = std::move(gateway);
  journal.interface = std::move(interface);
  // The copy must come before the move on the next line; in the other order `hosts_before` would
  // be taken from a moved-from string.
  journal.hosts_before = hosts;
  journal.hosts_after = std::move(hosts);
  journal.phase = std::string(phase::kPreparing);
  return journal;
}

Result<Journal> parse_journal(std::string_view bytes) { return json::read_record<Journal>(bytes); }

std::string serialize_journal(const Journal& journal) { return json::write_record_pretty(journal); }

}  // namespace brivel::settings
