/*
 * Answers pfctl command lines from the packet filter state kept in the simulated world, and can
 * fill that state with a VPN client's firewall. pfctl accepts only complete argument lists it
 * recognises, then requires root, and only then looks at the state. Reading forms turn the stored
 * rules, tables and counters into text, while table changes go through table_command, which edits
 * World::pf in place, so a later command sees them. Rules are stored and printed as text and never
 * applied to traffic.
 */
#include "sim/pf.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/core.h>

#include "sim/routes.h"
#include "sim/scenarios.h"

namespace brivel::sim {
namespace formats {

std::string pf_info(const Pf& pf) {
  std::string status = "Status: Disabled";
  if (pf.enabled) {
    const int s = pf.enabled_seconds;
    // Days take the whole 86400-second parts and the remainders fill the clock: 4000 seconds gives
    // "0 days 01:06:40", and 90000 gives "1 days 01:00:00".
    status = fmt::format("Status: Enabled for {} days {:02}:{:02}:{:02}", s / 86400, s / 3600 % 24, s / 60 % 60, s % 60);
  }
  std::string out = fmt::format("{:<44}{:>15}\n\n", status, "Debug: Urgent");
  out += fmt::format("{:<27} {:>14} {:>16}\n", "State Table", "Total", "Rate");
  // The two-space indent plus 25 columns equals the heading's 27, which keeps the totals aligned.
  // The empty rate is still padded, so these lines end in spaces.
  out += fmt::format("  {:<25} {:>14} {:>14}\n", "current entries", 0, "");
  for (std::string_view counter : {"searches", "inserts", "removals"}) {
    out += fmt::format("  {:<25} {:>14} {:>14}\n", counter, 0, "");
  }
  out += "Counters\n";
  for (std::string_view counter : {"match", "bad-offset", "fragment", "short", "normalize", "memory", "bad-timestamp",
                                   "congestion", "ip-option", "proto-cksum", "state-mismatch", "state-insert",
                                   "state-limit", "src-limit", "synproxy", "dummynet"}) {
    out += fmt::format("  {:<25} {:>14} {:>14}\n", counter, 0, "");
  }
  return out;
}

std::string pf_table_show(const PfTable& table) {
  // Sorting a copy leaves the world's own order as the addresses were added.
  std::vector<std::string> sorted = table.addresses;
  // The kernel's radix tree hands entries out in address order.
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return parse_address(a).value_or(0) < parse_address(b).value_or(0);
  });
  std::string out;
  for (const std::string& address : sorted) out += "   " + address + "\n";
  return out;
}

}  // namespace formats

namespace {

constexpr std::string_view kPfctlUsage =
    "usage: pfctl -s info | -sr | -a anchor -sr | -a anchor -s Tables | -a anchor -t table -T show|add|delete [address] "
    "(only these forms are simulated)\n";

// The ALTQ text goes to stderr even on success, so a caller has to judge by the exit code and not
// by whether stderr is empty.
Reply answer(std::string out, std::string err_after_altq = "", int code = 0) {
  return Reply{std::move(out), std::string(formats::kPfctlAltq) + err_after_altq, code, std::nullopt};
}

PfAnchor* find_anchor(Pf& pf, std::string_view name) {
  auto found = std::find_if(pf.anchors.begin(), pf.anchors.end(), [&](const PfAnchor& a) { return a.name == name; });
  return found == pf.anchors.end() ? nullptr : &*found;
}

// Accepts a null anchor so that both lookups can be chained; a missing anchor then looks like a
// missing table.
PfTable* find_table(PfAnchor* anchor, std::string_view name) {
  if (anchor == nullptr) return nullptr;
  auto found = std::find_if(anchor->tables.begin(), anchor->tables.end(), [&](const PfTable& t) { return t.name == name; });
  return found == anchor->tables.end() ? nullptr : &*found;
}

std::string lines(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += text + "\n";
  return out;
}

// -a A -t T -T show|add|delete [ADDRESS]
Reply table_command(Pf& pf, const std::string& anchor_name, const std::string& table_name, const std::string& command,
                    const std::string* address) {
  PfAnchor* anchor = find_anchor(pf, anchor_name);
  PfTable* table = find_table(anchor, table_name);
  // Must return before the address is read, because pfctl passes a null pointer for show.
  if (command == "show") {
    if (table == nullptr) return answer("", "pfctl: Table does not exist.\n", 1);
    return answer(formats::pf_table_show(*table));
  }
  // pfctl resolves a name it cannot read as an address; the simulated Mac has no DNS for it.
  if (!parse_address(*address)) return answer("", fmt::format("no IP address found for {}\n", *address), 1);
  if (command == "delete") {
    if (table == nullptr) return answer("", "pfctl: Table does not exist.\n", 1);
    auto found = std::find(table->addresses.begin(), table->addresses.end(), *address);
    // Deleting an absent address is no failure: it reports 0/1 with exit code 0. The comparison is
    // by text, not by numeric value.
    const int deleted = found == table->addresses.end() ? 0 : 1;
    if (deleted == 1) table->addresses.erase(found);
    return answer("", fmt::format("{}/1 addresses deleted.\n", deleted));
  }
  // An add creates a missing anchor and table, as pfctl -T add does.
  std::string created;
  // The anchor has to exist before a table can be put in it. The pointer is taken from back()
  // after the push, since growth may move the elements.
  if (anchor == nullptr) {
    pf.anchors.push_back(PfAnchor{anchor_name, {}, {}});
    anchor = &pf.anchors.back();
  }
  if (table == nullptr) {
    anchor->tables.push_back(PfTable{table_name, {}});
    table = &anchor->tables.back();
    created = "1 table created.\n";
  }
  // A repeated add changes nothing and reports 0/1, still with code 0. The first add to a new
  // table prints "1 table created." and then "1/1 addresses added."
  const bool present = std::find(table->addresses.begin(), table->addresses.end(), *address) != table->addresses.end();
  if (!present) table->addresses.push_back(*address);
  return answer("", created + fmt::format("{}/1 addresses added.\n", present ? 0 : 1));
}

}  // namespace

void add_amnezia_firewall(World& world) {
  Pf& pf = world.pf;
  pf.enabled = true;
  pf.enabled_seconds = 4000;
  pf.rules = {"scrub-anchor \"com.apple/*\" all fragment reassemble", "anchor \"com.apple/*\" all", "anchor \"amn/*\" all"};
  // Assignment replaces every earlier anchor, so tables changed by commands are reset. Names in
  // angle brackets inside the rules must be kept equal to the PfTable names by hand, as nothing
  // here links them.
  pf.anchors = {
      PfAnchor{"amn/100.blockAll", {"block drop out all"}, {}},
      PfAnchor{"amn/110.allowNets", {"pass out quick inet from any to <allownets> flags S/SA keep state"},
               {PfTable{"allownets", {std::string(kAmneziaEndpoint)}}}},
      PfAnchor{"amn/200.allowVPN", {fmt::format("pass out on {} all no state", kAmneziaInterface)}, {}},
      PfAnchor{"amn/310.blockDNS",
               {"block drop out quick proto udp from any to ! <dnsaddr> port = 53",
                "block drop out quick proto tcp from any to ! <dnsaddr> port = 53"},
               {PfTable{"dnsaddr", {"10.8.1.1"}}}},
  };
}

Reply pfctl(World& world, const std::vector<std::string>& args) {
  using Args = std::vector<std::string>;
  const bool info = args == Args{"-s", "info"};
  const bool main_rules = args == Args{"-sr"};
  // The size test comes first and guards the indexing; the forms below build on it and each fixes
  // its exact length.
  const bool anchored = args.size() >= 3 && args[0] == "-a" && !args[1].empty();
  const bool anchor_rules = anchored && args.size() == 3 && args[2] == "-sr";
  const bool anchor_tables = anchored && args.size() == 4 && args[2] == "-s" && args[3] == "Tables";
  const bool table_show = anchored && args.size() == 6 && args[2] == "-t" && args[4] == "-T" && args[5] == "show";
  const bool table_change = anchored && args.size() == 7 && args[2] == "-t" && args[4] == "-T" &&
                            (args[5] == "add" || args[5] == "delete");
  // Comes before the root check, so an unknown form gets 64 for any user, while a known form
  // without root gets 1.
  if (!info && !main_rules && !anchor_rules && !anchor_tables && !table_show && !table_change) {
    return Reply{"", std::string(kPfctlUsage), 64, std::nullopt};
  }
  if (::getuid() != 0) return Reply{"", "pfctl: /dev/pf: Permission denied\n", 1, std::nullopt};
  Pf& pf = world.pf;
  if (info) return answer(formats::pf_info(pf));
  if (main_rules) return answer(lines(pf.rules));
  // May be null. Each reading form below has its own message for that, and table_command looks the
  // anchor up again because an add may create it.
  PfAnchor* anchor = find_anchor(pf, args[1]);
  if (anchor_rules) {
    if (anchor == nullptr) return answer("", "pfctl: DIOCGETRULES: Invalid argument\n", 1);
    return answer(lines(anchor->rules));
  }
  if (anchor_tables) {
    if (anchor == nullptr) return answer("", "pfctl: Anchor does not exist.\n", 1);
    std::string out;
    for (const PfTable& table : anchor->tables) out += table.name + "\n";
    return answer(out);
  }
  return table_command(pf, args[1], args[3], args[5], table_change ? &args[6] : nullptr);
}

}  // namespace brivel::sim
