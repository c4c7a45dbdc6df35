/*
 * Runs pfctl and reads its text to inspect and edit tables inside pf anchors, keeping the switch
 * journal in step. Adding checks the address, reads the table, journals the entry and only then
 * changes pf. Removal goes the other way, deleting first and forgetting afterwards, so an
 * interruption in either leaves the entry journaled rather than lost. Pruning feeds the journaled
 * entries its rule does not keep through that same removal. The text readers run nothing
 * themselves, so they can be fed plain strings.
 */
#include "transaction/pf_tables.h"

#include <algorithm>

#include <fmt/core.h>

#include "control/operation_context.h"
#include "control/tool_runner.h"
#include "network/text_lines.h"
#include "platform/tools.h"
#include "transaction/journal_store.h"

namespace brivel::transaction {
namespace {

Result<std::string> run_pfctl(std::vector<std::string> args) { return control::run_tool_text(tools::kPfctl, args); }

// pfctl prints an anchor's name quoted: `anchor "amn/*" all`.
bool is_amnezia_anchor_word(std::string_view word) { return word == "\"amn/*\"" || word == "\"amn\""; }

}  // namespace

Result<bool> read_amnezia_pf_tables() {
  Result<std::string> info = run_pfctl({"-s", "info"});
  if (!info) return fail(info.error());
  // Only this exact text counts as off; any other status goes on to the rule checks.
  if (info->find("Status: Disabled") != std::string::npos) return false;

  Result<std::string> rules = run_pfctl({"-sr"});
  if (!rules) return fail(rules.error());
  if (!rules_load_amnezia_anchor(*rules)) return false;

  // The main rules only name the anchor; the references to the tables are in the rules of these
  // two sub-anchors, so each is listed separately.
  for (const auto& [anchor, table] : {std::pair{kAllowNetsAnchor, kAllowNetsTable}, std::pair{kBlockDnsAnchor, kDnsAddressTable}}) {
    Result<std::string> anchor_rules = run_pfctl({"-a", std::string(anchor), "-sr"});
    if (!anchor_rules) return fail(anchor_rules.error());
    // The angle brackets make the search match a whole table name: `<dnsservers>` does not pass
    // for `<dnsaddr>`.
    if (anchor_rules->find(fmt::format("<{}>", table)) == std::string::npos) {
      return fail(fmt::format("Неизвестная схема фильтра Amnezia: отсутствует {}/{}", anchor, table));
    }
  }
  return true;
}

bool rules_load_amnezia_anchor(std::string_view rules) {
  const std::vector<std::string_view> lines = network::text_lines(rules);
  return std::any_of(lines.begin(), lines.end(), [](std::string_view line) {
    const std::vector<std::string_view> words = network::split_words(line);
    return words.size() >= 2 && words[0] == "anchor" && is_amnezia_anchor_word(words[1]);
  });
}

std::set<std::string> pf_table_entries(std::string_view shown) {
  std::set<std::string> entries;
  for (std::string_view line : network::text_lines(shown)) entries.emplace(network::trim_white(line));
  return entries;
}

// The whole trimmed line must equal the name: "   dnsaddr" lists `dnsaddr`, "dnsaddr2" does not.
bool pf_tables_list(std::string_view listed, std::string_view table) {
  const std::vector<std::string_view> lines = network::text_lines(listed);
  return std::any_of(lines.begin(), lines.end(), [&](std::string_view line) { return network::trim_white(line) == table; });
}

// A failed pfctl run is an error, not an empty set, so a caller that accepts a missing table must
// look for it in the table list first.
Result<std::set<std::string>> read_pf_table(std::string_view anchor, std::string_view table) {
  Result<std::string> listed = run_pfctl({"-a", std::string(anchor), "-t", std::string(table), "-T", "show"});
  if (!listed) return fail(listed.error());
  return pf_table_entries(*listed);
}

Result<void> add_pf_table_entry(const std::filesystem::path& folder, settings::Journal& journal,
                                std::string_view anchor, std::string_view table, std::string_view address) {
  // The address becomes a pfctl argument, so text such as "-f/etc/pf.conf" has to be refused
  // before any command runs.
  if (Result<void> valid = require_ipv4_argument(address); !valid) return valid;
  Result<std::set<std::string>> present = read_pf_table(anchor, table);
  if (!present) return fail(present.error());
  if (present->contains(std::string(address))) return {};

  settings::PfEntry entry{std::string(anchor), std::string(table), std::string(address)};
  // The entry may be journaled yet absent from the table, for example after an earlier add failed;
  // it is then added again without a second record.
  if (std::find(journal.pf_entries.begin(), journal.pf_entries.end(), entry) == journal.pf_entries.end()) {
    journal.pf_entries.push_back(entry);
    if (Result<void> written = write_journal(folder, journal); !written) return written;
  }
  // If this fails the entry stays journaled. A later removal finds the address absent and simply
  // forgets it.
  Result<std::string> added = run_pfctl({"-a", entry.anchor, "-t", entry.table, "-T", "add", entry.ip});
  if (!added) return fail(added.error());
  return {};
}

// `entry` must not refer into `journal.pf_entries`, because the erase below shifts the elements it
// compares against; both loops that call this walk a copy. Any early return leaves the entry
// journaled for another attempt.
void remove_journaled_pf_entry(const std::filesystem::path& folder, settings::Journal& journal,
                               const settings::PfEntry& entry, RemovalPass& pass) {
  auto failed = [&](const Error& error) { pass.failures.push_back(error.chain()); };
  if (Result<void> checked = control::check_operation(); !checked) return failed(checked.error());
  Result<std::string> tables = run_pfctl({"-a", entry.anchor, "-s", "Tables"});
  if (!tables) return failed(tables.error());
  // A missing table means the address is gone too. Asking to show it would fail and keep the entry
  // in the journal for good.
  if (pf_tables_list(*tables, entry.table)) {
    Result<std::set<std::string>> present = read_pf_table(entry.anchor, entry.table);
    if (!present) return failed(present.error());
    if (present->contains(entry.ip)) {
      Result<std::string> deleted = run_pfctl({"-a", entry.anchor, "-t", entry.table, "-T", "delete", entry.ip});
      if (!deleted) return failed(deleted.error());
    }
  }
  std::erase(journal.pf_entries, entry);
  // Kept apart from the ordinary failures because the calling loops stop on it: further deletions
  // could not be recorded.
  if (Result<void> written = write_journal(folder, journal); !written) pass.journal_error = written.error();
}

Result<void> prune_pf_entries(const std::filesystem::path& folder, settings::Journal& journal, const PfKeepRule& keep) {
  RemovalPass pass;
  const std::vector<settings::PfEntry> journaled = journal.pf_entries;
  for (const settings::PfEntry& entry : journaled) {
    const bool kept =
        keep.tables_in_use &&
        ((entry.table == kDnsAddressTable &&
          std::find(keep.dns_servers.begin(), keep.dns_servers.end(), entry.ip) != keep.dns_servers.end()) ||
         (entry.table == kAllowNetsTable && keep.gateway_addresses.contains(entry.ip)));
    if (kept) continue;
    remove_journaled_pf_entry(folder, journal, entry, pass);
    if (pass.journal_error) break;
  }
  // One entry's failure does not stop the others; it surfaces here after the loop.
  if (std::optional<Error> error = pass.error()) return fail(std::move(*error));
  return {};
}

}  // namespace brivel::transaction
