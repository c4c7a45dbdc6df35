/*
 * Keeps one file per routed zone in the resolver folder and a journal of the zones the service
 * answers for. apply_resolver_files reads the journal, looks at each path, records what it is
 * about to create, changes the files and drops the finished zones from the journal, in that order,
 * so that a run cut short can be picked up by the next one. remove_resolver_files is the same
 * procedure with nothing wanted, followed by a cache flush and the removal of the journal and of a
 * folder the service made. Ownership is decided by content: a file counts as own when it equals
 * the template for its zone.
 */
#include "domain_routing/service/resolver_files.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/core.h>

#include "core/dns_name.h"
#include "core/json.h"
#include "domain_routing/dns_guard/dns_guard.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/rule_domain.h"
#include "domain_routing/service/routing_journal.h"
#include "network/dns_lookup.h"
#include "platform/files.h"
#include "platform/system_path.h"
#include "platform/sysroot_files.h"

namespace brivel::domain_routing::service {
namespace {

enum class FileLook { Absent, Own, Other };

// The path for file calls; resolver_file_path gives the macOS path, which is also the one shown in
// messages.
std::filesystem::path resolver_file_on_disk(std::string_view zone) {
  return platform::system_path(std::filesystem::path(resolver_file_path(zone)));
}

// No journal means no zones. One that exists but cannot be read or parsed is an error, because
// taking it for empty would lose track of files already made.
Result<std::set<std::string>> read_resolver_journal(const std::filesystem::path& journal) {
  Result<bool> exists = entry_exists(journal);
  if (!exists) return fail(exists.error());
  if (!*exists) return std::set<std::string>();
  Result<std::string> bytes = platform::read_regular_file(journal);
  if (!bytes) return fail(bytes.error());
  Result<std::vector<std::string>> zones = json::read_record<std::vector<std::string>>(*bytes);
  if (!zones) return fail(zones.error());
  return std::set<std::string>(zones->begin(), zones->end());
}

Result<void> write_resolver_journal(const std::filesystem::path& journal, const std::set<std::string>& zones) {
  return write_journal(journal, json::write_record_compact(zones));
}

// What lies at the zone's path, without following a link.
Result<FileLook> look_at(std::string_view zone) {
  const std::filesystem::path path = resolver_file_on_disk(zone);
  Result<struct stat> status = platform::status_of_entry(path);
  if (!status) {
    // A zone too long for a file name can have no file: treating that as a failure would keep it
    // in the journal, and every later apply failing, for good.
    if (status.error().is_not_found() || status.error().os_error() == ENAMETOOLONG) return FileLook::Absent;
    return fail(status.error());
  }
  // Links, folders and pipes are told apart before any read, so they count as someone else's
  // without being opened.
  if (!S_ISREG(status->st_mode)) return FileLook::Other;
  Result<std::string> content = platform::read_regular_file(path);
  if (!content) return fail(content.error());
  return *content == resolver_file_content(zone) ? FileLook::Own : FileLook::Other;
}

}  // namespace

std::string resolver_file_content(std::string_view zone) {
  // This text is also the test of ownership in look_at and local_dns_rules_present. If the format
  // changes, files written with the former text read as someone else's, and apply refuses a wanted
  // zone that still has one.
  return fmt::format("domain {}\nnameserver 127.0.0.1\nport {}\nsearch_order 1\ntimeout 2\n", zone, dns_guard::kGuardPort);
}

std::string resolver_file_path(std::string_view zone) {
  return fmt::format("{}/{}{}", kResolverFolder, kResolverPrefix, zone);
}

Result<void> sweep_resolver_temporaries() {
  // A writer killed inside link_new_file leaves a whole template under a temporary name, which the
  // system may still read as a rule. Callers hold the routing lock, so no writer is running now.
  return platform::remove_temporary_files(platform::system_path(std::filesystem::path(kResolverFolder)));
}

bool acceptable_resolver_zone(std::string_view zone) {
  // The zone becomes part of a path, so this check also keeps out names such as "../../tmp/x". The
  // "resolver." form lets a single label like "ru" through.
  return is_dns_name(zone) || is_dns_name(fmt::format("resolver.{}", zone));
}

// Works in passes: look at all zones and refuse if needed, journal the zones to be created, change
// the files, then journal the result. An error in the first pass leaves the zone files and the
// journal as they were; a later one leaves a journal from which the next call can go on.
Result<ResolverFileChanges> apply_resolver_files(const std::set<std::string>& wanted,
                                                 const std::filesystem::path& journal) {
  if (Result<void> swept = sweep_resolver_temporaries(); !swept) return fail(swept.error());
  Result<std::set<std::string>> old = read_resolver_journal(journal);
  if (!old) return fail(old.error());
  std::set<std::string> working = *old;
  // Zones from the journal are checked together with the wanted ones, since both lead to paths
  // that may be changed below.
  std::set<std::string> every = *old;
  every.insert(wanted.begin(), wanted.end());

  // Look at everything before changing anything: a refusal leaves the journal and files alone.
  for (const std::string& zone : every) {
    if (zone.size() > kMaxZoneBytes) {
      return fail(fmt::format("Имя {} длиннее {} байт: для него нельзя создать правило DNS", zone, kMaxZoneBytes));
    }
    if (!acceptable_resolver_zone(zone)) return fail("Некорректный домен в журнале маршрутизации");
    Result<FileLook> look = look_at(zone);
    if (!look) return fail(look.error());
    const bool is_wanted = wanted.contains(zone);
    // Only an absent file is claimed. A wanted file that already has the template but no journal
    // entry is used as it stands and stays out of the journal, so a later removal does not count
    // it as the service's.
    if (*look == FileLook::Absent && is_wanted) working.insert(zone);
    if (*look != FileLook::Other) continue;
    if (is_wanted) {
      return fail(fmt::format("DNS-правило {} изменено другой программой; файл сохранён", resolver_file_path(zone)));
    }
    working.erase(zone);  // someone else's file now: forget it, never touch it
  }
  // Written before the files: a stop after this point leaves an entry without a file, which the
  // next run handles. The other order could leave a file that no journal names. An unchanged set
  // is not written again.
  if (working != *old) {
    if (Result<void> written = write_resolver_journal(journal, working); !written) return fail(written.error());
  }

  ResolverFileChanges changes;
  for (const std::string& zone : working) {
    const std::filesystem::path path = resolver_file_on_disk(zone);
    if (!wanted.contains(zone)) {
      Result<FileLook> look = look_at(zone);
      if (!look) return fail(look.error());
      if (*look == FileLook::Absent) continue;
      if (Result<void> removed = platform::remove_file(path); !removed) return fail(removed.error());
      changes.removed.push_back(zone);
      continue;
    }
    Result<bool> exists = platform::path_exists(path);
    if (!exists) return fail(exists.error());
    if (*exists) continue;
    Result<void> created = platform::link_new_file(path, resolver_file_content(zone), 0644);
    if (!created) {
      // The entry was added in this run for a file that was not created, so it is taken back. A
      // zone that was already in the old journal keeps its entry.
      if (created.error().os_error() == EEXIST && !old->contains(zone)) {
        // Another program has just made that name: it was never ours.
        std::set<std::string> without = working;
        without.erase(zone);
        if (Result<void> written = write_resolver_journal(journal, without); !written) return fail(written.error());
      }
      return fail(created.error());
    }
    ++changes.created;
    // A restored file is counted in created as well: one file deleted by hand gives created 1 and
    // restored 1.
    if (old->contains(zone)) ++changes.restored;
  }

  // Unwanted zones leave the journal only after their files have been dealt with. If the run stops
  // earlier, the next one finds them still listed and finishes the work.
  const std::size_t before = working.size();
  std::erase_if(working, [&](const std::string& zone) { return !wanted.contains(zone); });
  if (working.size() != before) {
    if (Result<void> written = write_resolver_journal(journal, working); !written) return fail(written.error());
  }
  return changes;
}

// The marker is written before the folder is made. A stop in between leaves a marker without a
// folder, which the removal accepts; in the other order the folder would look as if the Mac had
// always had it.
Result<void> ensure_resolver_folder() {
  const std::filesystem::path folder = platform::system_path(std::filesystem::path(kResolverFolder));
  Result<bool> there = entry_exists(folder);
  if (!there) return fail(there.error());
  if (!*there) {
    if (Result<void> marked = write_journal(routing_file_on_disk(kResolverFolderMarker), "{}"); !marked) return marked;
  }
  return platform::ensure_root_directory(folder, 0755);
}

namespace {

// Without the marker the folder was not made by the service and is left alone. A missing folder,
// one with files in it or something that is not a folder all end with the marker deleted, so later
// removals do not try again.
Result<void> remove_made_resolver_folder() {
  const std::filesystem::path marker = routing_file_on_disk(kResolverFolderMarker);
  Result<bool> marked = entry_exists(marker);
  if (!marked) return fail(marked.error());
  if (!*marked) return {};
  Result<void> removed = platform::remove_empty_folder(platform::system_path(std::filesystem::path(kResolverFolder)));
  // Anything else in its place (files in it, a link or a file instead) is no longer only ours: it stays.
  if (!removed && !removed.error().is_not_found() && removed.error().os_error() != ENOTEMPTY &&
      removed.error().os_error() != ENOTDIR) {
    return removed;
  }
  return remove_file_if_exists(marker);
}

}  // namespace

// The journal goes last on purpose. If the flush fails, the journal remains, possibly as an empty
// list, and the next call repeats the flush. The folder comes after the files because only an
// empty one can be removed.
Result<void> remove_resolver_files() {
  if (Result<void> swept = sweep_resolver_temporaries(); !swept) return swept;
  const std::filesystem::path journal = routing_file_on_disk(kResolversFile);
  Result<bool> exists = entry_exists(journal);
  if (!exists) return fail(exists.error());
  if (*exists) {
    if (Result<ResolverFileChanges> applied = apply_resolver_files({}, journal); !applied) return fail(applied.error());
    if (Result<void> flushed = network::flush_dns_cache(); !flushed) return fail(flushed.error());
    if (Result<void> gone = remove_file_if_exists(journal); !gone) return gone;
  }
  return remove_made_resolver_folder();
}

// A missing folder means no rules, while other failures to list it, or to read a file with the
// prefix, are errors and not a "no". The search ends at the first match.
Result<bool> local_dns_rules_present() {
  const std::filesystem::path folder = platform::system_path(std::filesystem::path(kResolverFolder));
  Result<std::vector<std::string>> names = platform::folder_names(folder);
  if (!names) {
    if (names.error().is_not_found()) return false;
    return fail(names.error());
  }
  for (const std::string& name : *names) {
    if (!name.starts_with(kResolverPrefix)) continue;
    Result<std::string> content = platform::read_regular_file(folder / name);
    if (!content) return fail(content.error());
    // The part of the name after "brivel-" is taken as the zone, so "brivel-corp.test" holding the
    // template for "lab.test" does not count.
    if (*content == resolver_file_content(std::string_view(name).substr(kResolverPrefix.size()))) return true;
  }
  return false;
}

}  // namespace brivel::domain_routing::service
