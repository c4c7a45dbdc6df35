#pragma once
// The resolver files "/etc/resolver/brivel-<zone>" that send the routed zones to the local DNS
// guard, journaled in "resolvers.json" before every change. A file whose content is not exactly
// the template for its zone belongs to someone else: it is never overwritten or deleted. Called by
// the evaluation pass and the tear-down, one at a time.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace brivel::domain_routing::service {

inline constexpr std::string_view kResolverFolder = "/etc/resolver";
inline constexpr std::string_view kResolverPrefix = "brivel-";
inline constexpr std::string_view kResolversFile = "resolvers.json";
// Written in the routing folder before the service makes "/etc/resolver" on a Mac that had none.
inline constexpr std::string_view kResolverFolderMarker = "resolver-folder-made.json";

struct ResolverFileChanges {
  std::vector<std::string> removed;  // ascending
  std::size_t created = 0;
  std::size_t restored = 0;  // created again after they had disappeared

  bool operator==(const ResolverFileChanges&) const = default;
};

// The whole content of the file for `zone`.
std::string resolver_file_content(std::string_view zone);
// The macOS path of the file for `zone`.
std::string resolver_file_path(std::string_view zone);
// A DNS name, or a single label that is one behind "resolver.".
bool acceptable_resolver_zone(std::string_view zone);
// Removes the temporary files (".tmpXXXXXX") killed writers left in "/etc/resolver". Both calls
// below start with it; they run under the routing operation lock.
Result<void> sweep_resolver_temporaries();

// Makes "/etc/resolver" hold exactly the service's files for `wanted`; `journal` is the actual path
// of "resolvers.json". The caller has made sure of the folder.
Result<ResolverFileChanges> apply_resolver_files(const std::set<std::string>& wanted,
                                                 const std::filesystem::path& journal);
// Makes "/etc/resolver" (0755) when the Mac has none, marking first that the service made it.
Result<void> ensure_resolver_folder();
// With a journal: every file removed, the DNS cache flushed, the journal deleted. Then a folder the
// service made goes too when it is empty; one that holds anything else stays.
Result<void> remove_resolver_files();
// At least one "brivel-" file holds the template for its own name.
Result<bool> local_dns_rules_present();

}  // namespace brivel::domain_routing::service
