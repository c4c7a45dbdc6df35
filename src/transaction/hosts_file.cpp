#include "transaction/hosts_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "control/tool_runner.h"
#include "core/dns_name.h"
#include "core/text.h"
#include "network/dns_lookup.h"
#include "platform/files.h"
#include "platform/sysroot_files.h"
#include "platform/unique_fd.h"
#include "platform/system_path.h"
#include "platform/tools.h"
#include "transaction/journal_store.h"

namespace brivel::transaction {
namespace {

constexpr std::string_view kBeforeFirstRunFile = "hosts.before-first-run";
constexpr std::string_view kCurrentCopy = "hosts.current";
constexpr std::string_view kAppliedCopy = "hosts.applied";
constexpr std::string_view kOriginalCopy = "hosts.original";
constexpr std::chrono::seconds kDiff3Limit{12};

std::function<void(bool)>& rename_observer() {
  static std::function<void(bool)> observer;
  return observer;
}

// The one kind of "/etc/hosts" the system replaces: a root-owned regular file, never a link.
Result<struct stat> check_etc_hosts(const std::filesystem::path& file) {
  Result<struct stat> info = platform::status_of_entry(file);
  if (!info) return fail(info.error());
  if (!S_ISREG(info->st_mode) || info->st_uid != 0) return fail(std::string(kUnsupportedHostsText));
  return info;
}

Result<std::string> run_diff3(const std::filesystem::path& folder, std::string_view current, std::string_view applied,
                              std::string_view original);

// Writes the new text beside "/etc/hosts", durably, and renames it on only while the file is
// still what the caller read. The descriptor stays open until the rename so the file cannot be
// swapped under the flush.
Result<void> write_and_rename(int fd, const std::filesystem::path& temporary, std::string_view expected,
                              std::string_view new_text, mode_t mode) {
  // Created through the umask; the replacement must keep the permission bits of the file it replaces.
  if (fchmod(fd, mode) != 0) return fail(Error::last_system());
  if (Result<void> written = platform::write_all(fd, new_text); !written) return written;
  if (Result<void> flushed = platform::full_fsync(fd); !flushed) return flushed;
  Result<std::string> again = read_etc_hosts();
  if (!again) return fail(again.error());
  if (*again != expected) return fail(std::string(kHostsChangedMeanwhileText));
  return rename_onto_etc_hosts(temporary);
}

}  // namespace

Result<std::string> read_etc_hosts() {
  const std::filesystem::path file = platform::system_path(kEtcHosts);
  Result<struct stat> info = check_etc_hosts(file);
  if (!info) return fail(info.error());
  if (static_cast<std::uintmax_t>(info->st_size) > platform::kMaxReadSize) {
    return fail(fmt::format("Файл {} слишком большой", kEtcHosts));
  }
  Result<std::string> text = platform::read_regular_file(file);
  if (!text) {
    // Swapped for something else since the check: the same refusal, never the mapped path.
    if (!text.error().os_error()) return fail(std::string(kUnsupportedHostsText));
    return fail(text.error());
  }
  if (!text::is_valid_utf8(*text)) return fail(Error::system(EILSEQ).context("/etc/hosts не в кодировке UTF-8"));
  return text;
}

Result<settings::Journal> backup_hosts_first_run(const std::filesystem::path& folder, uid_t uid,
                                                 const config::Config& config, const settings::Service& service,
                                                 std::string gateway, std::string interface) {
  Result<std::string> hosts = read_etc_hosts();
  if (!hosts) return fail(hosts.error());
  if (Result<void> saved = platform::write_file_plainly(folder / kBeforeFirstRunFile, *hosts); !saved) {
    return fail(saved.error());
  }
  return settings::new_journal(uid, config, service, std::move(gateway), std::move(interface), std::move(*hosts));
}

Result<void> write_managed_hosts(const std::filesystem::path& folder, settings::Journal& journal,
                                 const PinnedHosts& pinned, const std::set<std::string>& released) {
  // These lines go into a file that every program on the Mac trusts: nothing but a host name and
  // a plain address may reach it, so no value can start a line of its own.
  for (const auto& [name, addresses] : pinned) {
    if (!is_dns_name(name)) return fail("Имя VPN-сервера для /etc/hosts не является DNS-именем");
    for (const std::string& address : addresses) {
      if (!text::parse_ipv4(address)) return fail("Адрес VPN-сервера для /etc/hosts не является IPv4-адресом");
    }
  }
  Result<std::string> current = read_etc_hosts();
  if (!current) return fail(current.error());
  Result<std::string> base = compute_restored_hosts(folder, journal, *current);
  if (!base) return fail(base.error());

  std::set<std::string> managed;
  for (const auto& entry : pinned) managed.insert(ascii_lower(entry.first));
  for (const std::string& name : released) managed.insert(ascii_lower(name));
  std::string wanted = strip_managed_names(*base, managed) + managed_host_lines(pinned);
  // A file the bounded reader refuses could never be read back, so never rolled back.
  if (wanted.size() > platform::kMaxReadSize) return fail(fmt::format("Файл {} слишком большой", kEtcHosts));

  if (wanted == *current) {
    if (!journal.hosts_pending_before) return {};
    journal.hosts_pending_before.reset();
    return write_journal(folder, journal);
  }
  journal.hosts_before = std::move(*base);
  journal.hosts_after = wanted;
  journal.hosts_flush_pending = true;
  journal.hosts_pending_before = *current;
  if (Result<void> written = write_journal(folder, journal); !written) return written;
  if (Result<void> replaced = replace_etc_hosts(*current, wanted); !replaced) return replaced;
  journal.hosts_pending_before.reset();
  return write_journal(folder, journal);
}

Result<std::string> compute_restored_hosts(const std::filesystem::path& folder, const settings::Journal& journal,
                                           std::string_view current) {
  // A pending replacement that did not happen: the file may still be the text from before it.
  if (journal.hosts_pending_before && current != journal.hosts_after) {
    Result<std::string> merged =
        merge_hosts_with_diff3(folder, current, *journal.hosts_pending_before, journal.hosts_before);
    if (merged) return merged;
    // A rollback's own replacement (both texts are the restored one): if the file shows it made,
    // the user edited after it and the change is out already; else the conflict stands.
    if (journal.hosts_after == journal.hosts_before) {
      if (shows_replacement(current, *journal.hosts_pending_before, journal.hosts_before)) return std::string(current);
      return merged;
    }
  }
  return merge_hosts_with_diff3(folder, current, journal.hosts_after, journal.hosts_before);
}

Result<std::string> merge_hosts_with_diff3(const std::filesystem::path& folder, std::string_view current,
                                           std::string_view applied, std::string_view original) {
  if (current == applied) return std::string(original);
  if (current == original) return std::string(current);
  if (std::optional<std::string> stripped = remove_appended_change(current, applied, original)) return *stripped;
  if (std::optional<std::pair<std::string, std::string>> reduced = take_out_managed_lines(current, applied, original)) {
    if (Result<std::string> merged = run_diff3(folder, reduced->first, reduced->second, original)) return merged;
  }
  return run_diff3(folder, current, applied, original);
}

namespace {

Result<std::string> run_diff3(const std::filesystem::path& folder, std::string_view current, std::string_view applied,
                              std::string_view original) {
  const std::pair<std::string_view, std::string_view> copies[] = {
      {kCurrentCopy, current}, {kAppliedCopy, applied}, {kOriginalCopy, original}};
  for (const auto& [name, text] : copies) {
    if (Result<void> saved = platform::write_file_plainly(folder / name, text); !saved) return fail(saved.error());
  }
  // "diff3 -m mine older yours" applies older -> yours to mine: here applied -> original onto current.
  Result<control::ToolOutput> run =
      control::run_tool(tools::kDiff3,
                        {"-m", (folder / kCurrentCopy).string(), (folder / kAppliedCopy).string(),
                         (folder / kOriginalCopy).string()},
                        kDiff3Limit);
  Result<std::string> merged = run ? control::tool_output_text(tools::kDiff3, *run) : fail(run.error());
  // The runner keeps at most 1 MiB of output: a merge that long may be cut, and a cut text must
  // never become /etc/hosts.
  if (merged && merged->size() >= platform::kMaxReadSize) merged = fail(fmt::format("Файл {} слишком большой", kEtcHosts));
  if (!merged) return fail(std::move(merged.error()).context(std::string(kHostsMergeConflictText)));
  return merged;
}

}  // namespace

Result<void> replace_etc_hosts(std::string_view expected, std::string_view new_text) {
  const std::filesystem::path file = platform::system_path(kEtcHosts);
  Result<struct stat> info = check_etc_hosts(file);
  if (!info) return fail(info.error());
  const std::filesystem::path temporary =
      platform::system_path(std::string(kHostsTempPrefix) + std::to_string(getpid()));
  const mode_t mode = info->st_mode & 0777;
  // Left by a process of this pid that was killed before its rename: never in use now.
  if (Result<void> stale = platform::remove_file(temporary); !stale && !stale.error().is_not_found()) return stale;
  Result<platform::UniqueFd> fd = platform::open_path(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) return fail(fd.error());
  Result<void> replaced = write_and_rename(fd->get(), temporary, expected, new_text, mode);
  fd->reset();
  // A temporary file left behind would make every later replacement by a process with this pid
  // fail with "File exists"; once renamed it is gone already.
  if (!replaced) {
    Result<void> removed = platform::remove_file(temporary);
    if (!removed && removed.error().os_error() != ENOENT && replaced.error().display() == kHostsChangedMeanwhileText) {
      return removed;
    }
  }
  return replaced;
}

Result<void> remove_stale_hosts_temporaries() {
  const std::filesystem::path prefix(kHostsTempPrefix);
  const std::filesystem::path folder = platform::system_path(prefix.parent_path());
  const std::string start = prefix.filename().string();
  Result<std::vector<std::string>> names = platform::folder_names(folder);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    if (!name.starts_with(start)) continue;
    const std::string_view digits = std::string_view(name).substr(start.size());
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
    // A living writer's file is its own; only ours and the dead ones' are stale.
    if (pid != getpid() && !(kill(pid, 0) != 0 && errno == ESRCH)) continue;
    if (Result<void> removed = platform::remove_file(folder / name); !removed && !removed.error().is_not_found()) {
      return removed;
    }
  }
  return {};
}

Result<void> rename_onto_etc_hosts(const std::filesystem::path& temporary) {
  if (rename_observer()) rename_observer()(false);
  Result<void> renamed = platform::rename_in_folder(temporary, platform::system_path(kEtcHosts));
  if (renamed && rename_observer()) rename_observer()(true);
  return renamed;
}

ScopedHostsRenameObserver::ScopedHostsRenameObserver(std::function<void(bool renamed)> observer)
    : previous_(std::exchange(rename_observer(), std::move(observer))) {}

ScopedHostsRenameObserver::~ScopedHostsRenameObserver() { rename_observer() = std::move(previous_); }

Result<void> flush_pending_hosts_cache(const std::filesystem::path& folder, settings::Journal& journal) {
  if (!journal.hosts_flush_pending) return {};
  if (Result<void> flushed = network::flush_dns_cache(); !flushed) return flushed;
  journal.hosts_flush_pending = false;
  return write_journal(folder, journal);
}

}  // namespace brivel::transaction
