/*
 * Undoes a journaled switch and wraps that rollback in the entry points for reset, preparation and
 * recovery. Each entry point takes the operation lock before reading the journal and holds it
 * until it returns. The rollback marks the journal as restoring, then undoes routes, pf entries,
 * DNS and hosts in turn, each step updating the journal as it goes. Failures in these steps are
 * collected instead of ending the run, and the journal is closed only if there are none. A failed
 * service stop or cache flush becomes a printed warning.
 */
#include "transaction/rollback.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "control/operation_context.h"
#include "network/cisco_service.h"
#include "network/dns_lookup.h"
#include "operation/helper_side.h"
#include "platform/sysroot_files.h"
#include "transaction/cisco_connection.h"
#include "transaction/cisco_dns.h"
#include "transaction/host_routes.h"
#include "transaction/hosts_file.h"
#include "transaction/journal_store.h"
#include "transaction/operation_lock.h"
#include "transaction/pf_tables.h"

namespace brivel::transaction {
namespace {

using namespace std::chrono_literals;

constexpr auto kRollbackDeadline = 10s;
// A fifth of the whole deadline, so one hung command still leaves time for the remaining steps.
constexpr auto kRollbackToolLimit = 2s;

// The folder, the lock and the journal, in the order every switching operation takes them.
struct OpenJournal {
  std::filesystem::path folder;
  // Held as long as this struct lives, which keeps the journal below from going stale while it is
  // being undone.
  OperationLock lock;
  // Empty when there is no journal; one that cannot be read is an error from `open_journal`
  // instead.
  std::optional<settings::Journal> journal;
};

// The lock comes before the read: a journal read first could be changed by another operation
// before the lock was obtained.
Result<OpenJournal> open_journal(uid_t uid) {
  Result<std::filesystem::path> folder = journal_dir(uid);
  if (!folder) return fail(folder.error());
  Result<OperationLock> lock = acquire_operation_lock(*folder);
  if (!lock) return fail(lock.error());
  Result<std::optional<settings::Journal>> journal = read_journal(*folder);
  if (!journal) return fail(journal.error());
  return OpenJournal{std::move(*folder), std::move(*lock), std::move(*journal)};
}

Result<void> restore_hosts(const std::filesystem::path& folder, settings::Journal& journal) {
  if (Result<void> checked = control::check_operation(); !checked) return checked;
  Result<std::string> current = read_etc_hosts();
  if (!current) return fail(current.error());
  Result<std::string> restored = compute_restored_hosts(folder, journal, *current);
  if (!restored) return fail(restored.error());
  // Journal first, as every hosts write: killed after the rename, the next rollback must find the
  // restored text as the journal's, or a user edit made meanwhile would conflict with our old
  // change for good.
  journal.hosts_pending_before = *current;
  // With before and after equal, the journal describes no remaining change to the hosts text.
  journal.hosts_before = *restored;
  journal.hosts_after = *restored;
  if (Result<void> written = write_journal(folder, journal); !written) return written;
  // Replaced even when unchanged: the rename is what proves the file is still ours to write.
  if (Result<void> replaced = replace_etc_hosts(*current, *restored); !replaced) return replaced;
  // Cleared only once the replacement has succeeded. After a failure the journal still holds the
  // text that was on disk beforehand.
  journal.hosts_pending_before.reset();
  return write_journal(folder, journal);
}

// Joins the lines first so they go out in a single write.
void write_lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) text.append(line).push_back('\n');
  operation::write_helper_output(text);
}

}  // namespace

Result<void> rollback_journal(const std::filesystem::path& folder, settings::Journal& journal, bool stop_cisco,
                              bool keep_corporate_dns) {
  // The guard lasts to the end of the function, so the operation checks inside the helpers below
  // see this fresh context, not the caller's, which may already have expired.
  control::OperationContextGuard own =
      control::enter_operation_context(control::fresh_operation_context(kRollbackDeadline, kRollbackToolLimit));
  journal.phase = settings::phase::kRestoring;
  // Saved before anything is undone, so a rollback that is cut short leaves a journal showing that
  // restoring had begun.
  if (Result<void> written = write_journal(folder, journal); !written) return written;
  if (Result<void> swept = remove_stale_hosts_temporaries(); !swept) return swept;

  // Kept out of `failures`: a service that will not stop must not hold the journal open once the
  // changes themselves are undone.
  std::optional<Error> stop_error;
  if (stop_cisco) {
    if (Result<void> stopped = stop_anyconnect(journal.uid, journal.service.id); !stopped) stop_error = stopped.error();
  }

  std::vector<std::string> failures;
  auto note = [&](const Result<void>& step) {
    if (!step) failures.push_back(step.error().chain());
  };
  auto note_pass = [&](const RemovalPass& pass) {
    if (std::optional<Error> error = pass.error()) failures.push_back(error->chain());
  };

  RemovalPass routes;
  // Walks a copy because each removal edits `journal.routes`; the pf loop below does the same.
  for (const std::string& address : std::vector<std::string>(journal.routes)) {
    remove_journaled_host_route(folder, journal, address, routes);
    // Without a working journal write, further removals in this pass would go unrecorded. The
    // later steps are still tried.
    if (routes.journal_error) break;
  }
  note_pass(routes);
  if (journal.scoped_default_added) note(remove_scoped_default_route(folder, journal));
  RemovalPass pf;
  for (const settings::PfEntry& entry : std::vector<settings::PfEntry>(journal.pf_entries)) {
    remove_journaled_pf_entry(folder, journal, entry, pf);
    if (pf.journal_error) break;
  }
  note_pass(pf);
  if (!keep_corporate_dns) note(restore_cisco_dns_override(folder, journal));
  note(restore_hosts(folder, journal));

  if (!failures.empty()) {
    std::string listed;
    // Puts a newline between failures but not before the first: "a" and "b" give "a\nb".
    for (const std::string& failure : failures) listed.append(listed.empty() ? "" : "\n").append(failure);
    return fail(fmt::format("{}. Журнал сохранён: {}", kResetIncompleteText, listed));
  }
  // Reached only with every step done. Keeping corporate DNS leaves an undone change on record, so
  // the journal changes phase instead of being finished.
  if (keep_corporate_dns) {
    journal.phase = settings::phase::kCorporateDns;
    journal.preserve_cisco_on_failure = true;
    if (Result<void> written = write_journal(folder, journal); !written) return written;
  } else if (Result<void> closed = finish_journal(folder, journal); !closed) {
    return fail(std::move(closed.error()).context(fmt::format("{}: не удалось закрыть журнал", kResetIncompleteText)));
  }

  // Flushed after hosts and DNS have been put back; earlier, the cache could fill again with
  // answers from the old settings.
  Result<void> flushed = network::flush_dns_cache();
  // Printed only now because the text says the changes are cleared, which the early returns above
  // could not promise.
  if (stop_error) {
    write_lines({"BRIVEL_WARNING: Изменения очищены; отключение AnyConnect не подтверждено: " + stop_error->chain()});
  }
  if (!flushed) {
    write_lines({"BRIVEL_WARNING: Настройки очищены; обновление кеша DNS не подтверждено: " + flushed.error().chain()});
  }
  return {};
}

Result<void> reset_switch(uid_t uid) {
  Result<OpenJournal> open = open_journal(uid);
  if (!open) return fail(open.error());
  if (!open->journal) {
    // The marker is printed here too: having no journal counts as a completed reset for the
    // application.
    write_lines({kNoJournalText, kResetMarker});
    return {};
  }
  // Stops the Cisco service and restores its DNS, the full undo. Any warnings are printed by this
  // call and so precede the final report.
  if (Result<void> rolled_back = rollback_journal(open->folder, *open->journal, true, false); !rolled_back) {
    return fail(std::move(rolled_back.error()).context(std::string(kResetIncompleteText)));
  }
  write_lines({kResetDoneText, kResetMarker});
  return {};
}

// Rolls back any earlier switch, then stops the service found for `profile`, which need not be the
// one in the old journal. The lock is held across both. Nothing is printed here apart from the
// rollback's warnings; the marker travels inside the error.
Result<void> prepare_switch(uid_t uid, const config::Config& profile) {
  Result<OpenJournal> open = open_journal(uid);
  if (!open) return fail(open.error());
  if (open->journal) {
    if (Result<void> rolled_back = rollback_journal(open->folder, *open->journal, true, false); !rolled_back) {
      return fail(std::move(rolled_back.error()).context(std::string(kResetIncompleteText)));
    }
  }
  // The journal is reset now; the application must learn that even when the stop fails.
  auto with_reset_marker = [](const Error& error) {
    return fail(fmt::format("{}\n{}", error.chain(), kResetMarker));
  };
  // The rollback's own context has ended by now, so this check answers for the caller's operation
  // again and can stop before the service is touched.
  if (Result<void> checked = control::check_operation(); !checked) return with_reset_marker(checked.error());
  Result<std::optional<settings::Service>> service = network::find_cisco_service(profile);
  if (!service) return with_reset_marker(service.error());
  // No matching service means there is nothing to stop, which is success.
  if (!*service) return {};
  if (Result<void> stopped = stop_anyconnect(uid, (*service)->id); !stopped) return with_reset_marker(stopped.error());
  return {};
}

Result<void> recover_switch_journal(uid_t uid) {
  Result<std::filesystem::path> folder = journal_dir(uid);
  if (!folder) return fail(folder.error());
  // Nothing to undo needs no lock, so recovery never waits on another user's switch.
  Result<bool> open_switch = platform::path_exists(*folder / kJournalFile);
  if (!open_switch) return fail(open_switch.error());
  if (!*open_switch) return {};
  Result<OpenJournal> open = open_journal(uid);
  if (!open) return fail(open.error());
  // Checked again under the lock, since another operation may have closed the journal after the
  // unlocked look at the file.
  if (!open->journal) return {};
  // Recovery leaves the Cisco connection running and undoes only the recorded changes.
  return rollback_journal(open->folder, *open->journal, false, false);
}

}  // namespace brivel::transaction
