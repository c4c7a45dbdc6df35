#pragma once
// The text side of the managed "/etc/hosts": stripping the managed names from the user's lines,
// the managed lines appended at the end, and undoing a change that only appended lines. Pure
// functions on whole file texts; any thread.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brivel::transaction {

// Host name -> IPv4 addresses (dotted text), in the journal's `login_mappings` form.
using PinnedHosts = std::map<std::string, std::vector<std::string>>;

// `text` with every name of `managed` (lowercased in ASCII) taken out of the lines that map an
// address: a line left with no name keeps only its comment, or goes when it has none; every other
// line is kept byte for byte. The result ends each line with a line feed.
std::string strip_managed_names(std::string_view text, const std::set<std::string>& managed);

// "address<TAB>name\n" for each pinned address, names in byte order, addresses in stored order.
std::string managed_host_lines(const PinnedHosts& pinned);

// When `applied` is `original` plus appended "address name" lines that `current` still holds once
// each, and no other line of `current` maps one of those names: `current` without those lines.
// Otherwise none, and only a three-way merge can take the change out.
std::optional<std::string> remove_appended_change(std::string_view current, std::string_view applied,
                                                  std::string_view original);

// `current` and `applied` without the managed lines `applied` ends with ("address<TAB>name\n" lines
// that `original` lacks), when `current` holds each of them once and no other line of `current`
// maps one of their names. Otherwise none. With our own lines out of the way, a user's line added
// next to them no longer meets our change in a three-way merge.
std::optional<std::pair<std::string, std::string>> take_out_managed_lines(std::string_view current,
                                                                          std::string_view applied,
                                                                          std::string_view original);

// Whether `current` shows the replacement `before` -> `after` made: it holds every line `after` added
// and none that `after` took out, each line counted as a whole with its ending.
bool shows_replacement(std::string_view current, std::string_view before, std::string_view after);

// A complete IPv4 (strict dotted form) or IPv6 address.
bool is_ip_address(std::string_view word);

// ASCII A-Z lowered, every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace brivel::transaction
