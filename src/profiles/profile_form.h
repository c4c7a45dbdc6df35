#pragma once
// Cleans up a profile as the settings page sent it (trimmed name and texts, lower-cased host names
// without repeats) and points at the first wrong input, before the whole list is validated.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "profiles/profiles.h"
#include "settings/model/command_error.h"

namespace brivel::profiles {

enum class HostList { VpnServers, CorporateResources };

struct HostListProblem {
  std::size_t row = 0;  // counted from 0 as the page sent the rows
  std::string message;

  bool operator==(const HostListProblem&) const = default;
};

// Trimmed, ASCII lower-cased DNS names, repeats dropped (the first kept), order kept.
std::expected<std::vector<std::string>, HostListProblem> normalize_host_list(const std::vector<std::string>& rows,
                                                                            HostList list);

inline constexpr std::string_view kMalformedListMessage = "Не удалось прочитать список профилей из окна настроек.";

// Before the record reader, whose texts are English and name no field: the first value of a profile
// list as the page sent it that has the wrong type, as its field's Russian sentence. Only the fields
// the editor writes are looked at; the reader still refuses anything else.
std::optional<settings::CommandError> profile_list_type_error(const json::Value& list);
std::optional<settings::CommandError> profile_type_error(const json::Value& profile);

// Replaces `profile` with its normalised form, or names the field at fault. On failure only the
// name has been trimmed.
std::expected<void, settings::CommandError> normalize_profile_form(NamedProfile& profile);

}  // namespace brivel::profiles
