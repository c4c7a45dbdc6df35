#pragma once
// /sbin/pfctl of the simulated Mac: pf's state, rulesets and the tables of anchors, in the forms
// the product runs, with pfctl's own texts.
#include <string>
#include <vector>

#include "sim/programs.h"

namespace brivel::sim {

// pfctl -s info | -sr | -a A -sr | -a A -s Tables | -a A -t T -T show|add|delete [ADDRESS]
Reply pfctl(World& world, const std::vector<std::string>& args);

// pf enabled with macOS's own anchors and AmneziaVPN's: "amn/*" in the main ruleset, the table
// "allownets" (the tunnel's endpoint) in "amn/110.allowNets" and "dnsaddr" in "amn/310.blockDNS".
void add_amnezia_firewall(World& world);

namespace formats {
// What pfctl prints on its error output on a Mac at every run (no ALTQ in the kernel).
inline constexpr std::string_view kPfctlAltq = "No ALTQ support in kernel\nALTQ related functions disabled\n";
// pfctl -s info without -v.
std::string pf_info(const Pf& pf);
// pfctl -t T -T show: one address a line, after three blanks.
std::string pf_table_show(const PfTable& table);
}  // namespace formats

}  // namespace brivel::sim
