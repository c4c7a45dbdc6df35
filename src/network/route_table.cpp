/*
 * Finds the route to one destination in the text of netstat's routing table. Rows are matched by
 * their first column and sorted into a host slot and a network slot, which are reconciled after
 * the scan. The result separates a route, no route (an empty optional) and a table that cannot be
 * trusted to give one answer (an error).
 */
#include <algorithm>

#include <fmt/core.h>

#include "network/route.h"
#include "network/text_lines.h"

namespace brivel::network {
namespace {

// netstat's flag letters and the names the rest of the system uses, in the order they are listed.
constexpr std::pair<char, std::string_view> kFlagNames[] = {
    {'I', "IFSCOPE"}, {'G', "GATEWAY"}, {'H', "HOST"},   {'S', "STATIC"},
    {'W', "WASCLONED"}, {'R', "REJECT"}, {'B', "BLACKHOLE"}, {'L', "LLINFO"},
};

// Walks the name table, not the letters, so the order of the result is fixed: "UGHS" and "GSHU"
// both give GATEWAY, HOST, STATIC. Letters without an entry, such as U and c, are dropped.
// flags_are depends on this order.
std::vector<std::string> flag_names(std::string_view letters) {
  std::vector<std::string> names;
  for (const auto& [letter, name] : kFlagNames) {
    if (letters.find(letter) != std::string_view::npos) names.emplace_back(name);
  }
  return names;
}

bool is_header(std::string_view line) {
  return line.size() > 10 && line.starts_with("Destination") && line.find("Netif") != std::string_view::npos;
}

bool flags_are(const RouteInfo& route, std::initializer_list<std::string_view> names) {
  return std::equal(route.flags.begin(), route.flags.end(), names.begin(), names.end());
}

}  // namespace

Result<std::optional<RouteInfo>> find_route_in_table(std::string_view table, std::string_view destination,
                                                     std::optional<std::string_view> interface) {
  std::vector<std::string_view> lines = text_lines(table);
  auto header = std::find_if(lines.begin(), lines.end(), is_header);
  if (header == lines.end()) return fail("Не удалось прочитать таблицу маршрутов; журнал сохранён");

  std::optional<RouteInfo> host_slot;
  std::optional<RouteInfo> network_slot;
  for (auto line = header + 1; line != lines.end(); ++line) {
    std::vector<std::string_view> columns = split_words(*line);
    if (columns.empty()) continue;
    std::string_view first = columns[0];
    bool slash32 = first.ends_with("/32");
    if (slash32) first.remove_suffix(3);
    if (first != destination) continue;
    // Checked only after the destination matched, so a cut row for another address does no harm.
    if (columns.size() < 4) return fail(fmt::format("Не удалось прочитать маршрут {}; журнал сохранён", destination));

    std::string_view letters = columns[2];
    bool scoped = letters.find('I') != std::string_view::npos;
    std::optional<RouteInfo>* slot = nullptr;
    // With an interface only rows scoped to it (letter I) count; without one, scoped rows are
    // skipped.
    if (interface) {
      if (!scoped || columns[3] != *interface) continue;
      slot = &host_slot;
    } else if (scoped) {
      continue;
    } else if (!slash32 || letters.find('H') != std::string_view::npos) {
      slot = &host_slot;
    } else {
      // A /32 row without H is kept apart so that it can stand beside the host row and be compared
      // below.
      slot = &network_slot;
    }
    // This precedes the U check, so a second row for a slot is reported as ambiguous even when it
    // is inactive.
    if (slot->has_value()) {
      return fail(fmt::format("Не удалось однозначно определить маршрут {}; журнал сохранён", destination));
    }
    if (letters.find('U') == std::string_view::npos) {
      return fail(fmt::format("Маршрут {} не активен; журнал сохранён", destination));
    }
    *slot = RouteInfo{std::string(destination), std::string(columns[3]), flag_names(letters), std::string(columns[1])};
  }

  // With both slots empty this returns the empty optional, meaning no such route.
  if (!host_slot) return network_slot;
  if (!network_slot) return host_slot;
  // A static host route that netstat also shows as a /32 network row is one route.
  if (host_slot->gateway == network_slot->gateway && host_slot->interface == network_slot->interface &&
      flags_are(*host_slot, {"GATEWAY", "HOST", "STATIC"}) && flags_are(*network_slot, {"GATEWAY", "STATIC"})) {
    return host_slot;
  }
  return fail(fmt::format("Маршруты к {} различаются; журнал сохранён", destination));
}

}  // namespace brivel::network
