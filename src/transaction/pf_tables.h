#pragma once
// Addresses the switch adds to the pf tables of AmneziaVPN's firewall anchors, so the Cisco servers
// and the corporate DNS servers get past its block rules. An address already in a table is not the
// system's and is never journaled or removed; the system's own entries are journaled before they
// are added. Callers hold the operation lock; the journal passed in is changed in place. Runs on the
// calling thread under its operation context.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "network/amnezia_wait.h"
#include "settings/model/journal.h"
#include "transaction/host_routes.h"

namespace brivel::transaction {

inline constexpr std::string_view kAllowNetsAnchor = "amn/110.allowNets";
inline constexpr std::string_view kAllowNetsTable = "allownets";
inline constexpr std::string_view kBlockDnsAnchor = "amn/310.blockDNS";
inline constexpr std::string_view kDnsAddressTable = "dnsaddr";

// True when pf runs with AmneziaVPN's anchor and both tables are referenced; false when pf is off
// or has no such anchor; an anchor without its table is an unknown scheme.
Result<bool> read_amnezia_pf_tables();

// The table's entries, trimmed, in byte order.
Result<std::set<std::string>> read_pf_table(std::string_view anchor, std::string_view table);

// Readers of pfctl's text, apart from running it.
bool rules_load_amnezia_anchor(std::string_view rules);        // `pfctl -sr`
std::set<std::string> pf_table_entries(std::string_view shown);  // `pfctl -t T -T show`
bool pf_tables_list(std::string_view listed, std::string_view table);  // `pfctl -s Tables`

Result<void> add_pf_table_entry(const std::filesystem::path& folder, settings::Journal& journal,
                                std::string_view anchor, std::string_view table, std::string_view address);

// Which journaled entries a pruning pass keeps.
struct PfKeepRule {
  bool tables_in_use = false;
  std::set<std::string> gateway_addresses;  // kept in "allownets"
  std::vector<std::string> dns_servers;     // kept in "dnsaddr"
};
Result<void> prune_pf_entries(const std::filesystem::path& folder, settings::Journal& journal, const PfKeepRule& keep);

// Deletes one journaled entry when the table still holds it and forgets it; the entry's failure,
// or a failed journal write, is recorded in `pass`.
void remove_journaled_pf_entry(const std::filesystem::path& folder, settings::Journal& journal,
                               const settings::PfEntry& entry, RemovalPass& pass);

// AmneziaVPN's tables as the AmneziaWG wait reaches them: each addition journaled in `journal`
// (of `folder`) before it is made. Borrows the journal; lives within the operation that holds it.
class JournaledAmneziaPf final : public network::AmneziaPfAccess {
 public:
  JournaledAmneziaPf(std::filesystem::path folder, settings::Journal& journal)
      : folder_(std::move(folder)), journal_(journal) {}
  Result<bool> read_tables() override { return read_amnezia_pf_tables(); }
  Result<void> allow_server(std::string_view address) override {
    return add_pf_table_entry(folder_, journal_, kAllowNetsAnchor, kAllowNetsTable, address);
  }
  Result<void> allow_dns_server(std::string_view address) override {
    return add_pf_table_entry(folder_, journal_, kBlockDnsAnchor, kDnsAddressTable, address);
  }

 private:
  std::filesystem::path folder_;
  settings::Journal& journal_;
};

}  // namespace brivel::transaction
