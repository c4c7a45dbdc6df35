#pragma once
// The managed "/etc/hosts": the VPN host names pinned to their addresses at the end of the file,
// the managed and released names stripped from the user's lines, every write a whole replacement
// made only while the file still holds the text read before, and the rollback that merges the
// change out of whatever the file has become. The texts before and after each write live in the
// switch journal. Callers hold the operation lock; the journal passed in is changed in place.
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "settings/model/journal.h"
#include "settings/model/service.h"
#include "transaction/hosts_text.h"

namespace brivel::transaction {

inline constexpr std::string_view kEtcHosts = "/etc/hosts";
inline constexpr std::string_view kHostsTempPrefix = "/etc/.pathmere-hosts-";
inline constexpr std::string_view kUnsupportedHostsText = "Неподдерживаемый /etc/hosts";
inline constexpr std::string_view kHostsChangedMeanwhileText =
    "/etc/hosts изменился во время операции. Повторите переключение";
inline constexpr std::string_view kHostsMergeConflictText =
    "/etc/hosts изменён другой программой: автоматический откат конфликтует. Резервная копия сохранена, файл не "
    "перезаписан";

// "/etc/hosts" as UTF-8 text: it must be a root-owned regular file of at most 1 MiB (a link, a
// FIFO or a device is "Неподдерживаемый /etc/hosts"), read without blocking.
Result<std::string> read_etc_hosts();

// Copies "/etc/hosts" to "hosts.before-first-run" in `folder` and returns a new journal in phase
// "preparing" holding that text; the caller writes it.
Result<settings::Journal> backup_hosts_first_run(const std::filesystem::path& folder, uid_t uid,
                                                 const config::Config& config, const settings::Service& service,
                                                 std::string gateway, std::string interface);

// Rewrites "/etc/hosts" so that it pins exactly `pinned` (names must be DNS names, addresses
// strict IPv4, else nothing is done) and no other line maps a pinned or `released` name. The
// journal is written before the file is replaced. An unchanged file is not replaced.
Result<void> write_managed_hosts(const std::filesystem::path& folder, settings::Journal& journal,
                                 const PinnedHosts& pinned, const std::set<std::string>& released);

// `current` without the journal's change, also after a crash between the journal write and the
// replacement.
Result<std::string> compute_restored_hosts(const std::filesystem::path& folder, const settings::Journal& journal,
                                           std::string_view current);

// Removes the change `original` -> `applied` from `current`: directly when it was pure appending,
// else with "diff3 -m" over copies kept in `folder` (a conflict fails and leaves the copies).
Result<std::string> merge_hosts_with_diff3(const std::filesystem::path& folder, std::string_view current,
                                           std::string_view applied, std::string_view original);

// Replaces "/etc/hosts" whole with `new_text` through "/etc/.pathmere-hosts-{pid}", renamed onto
// it only while it still equals `expected`. On any failure the file is untouched and the
// temporary file removed.
Result<void> replace_etc_hosts(std::string_view expected, std::string_view new_text);
Result<void> rename_onto_etc_hosts(const std::filesystem::path& temporary);
// Removes the "/etc/.pathmere-hosts-{pid}" files of dead processes and of this one: writers killed
// between the write and the rename leave them. Callers hold the operation lock.
Result<void> remove_stale_hosts_temporaries();

// Test seam: while installed, `observer` is called in the writing process just before the rename
// onto "/etc/hosts" (with false) and just after it succeeded (with true), so a reliability test can
// end an operation there. Process-wide.
class ScopedHostsRenameObserver {
 public:
  explicit ScopedHostsRenameObserver(std::function<void(bool renamed)> observer);
  ~ScopedHostsRenameObserver();
  ScopedHostsRenameObserver(const ScopedHostsRenameObserver&) = delete;
  ScopedHostsRenameObserver& operator=(const ScopedHostsRenameObserver&) = delete;

 private:
  std::function<void(bool)> previous_;
};

// Flushes the DNS cache when the journal says a hosts change still needs it, then clears the flag.
Result<void> flush_pending_hosts_cache(const std::filesystem::path& folder, settings::Journal& journal);

}  // namespace brivel::transaction
