/*
 * Runs is_dns_name over a table of accepted and refused names, with pairs on both sides of the
 * label limit (63 and 64 bytes) and of the total limit (253 and 254 bytes).
 */
#include "core/dns_name.h"

#include <string>

#include <gtest/gtest.h>

namespace brivel {
namespace {

std::string name_of_bytes(std::size_t total) {
  // Labels of 63 bytes joined by dots, the last one cut to reach `total` exactly.
  std::string name;
  while (name.size() < total) {
    if (!name.empty()) name += '.';
    // For 253 this gives labels of 63, 63, 63 and 61 bytes with three dots; for 254 the last label
    // has 62. The labels stay legal in both, so only the total length decides.
    name += std::string(std::min<std::size_t>(63, total - name.size()), 'a');
  }
  return name;
}

TEST(IsDnsName, AcceptsDottedAsciiLabelsOnly) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"vpn.corp.lan", true},
      {"VPN.Corp.Lan", true},
      {"10.1.2.3", true},
      {"xn--d1acufc.xn--p1ai", true},
      {"a-b.c", true},
      {"localhost", false},
      {"corp.lan.", false},
      {".corp.lan", false},
      {"corp..lan", false},
      {"-corp.lan", false},
      {"corp-.lan", false},
      {"my_host.lan", false},
      {"https://vpn.corp.lan", false},
      {"vpn.corp.lan/path", false},
      {"vpn corp.lan", false},
      {"-p.lan", false},
      {"@127.0.0.1", false},
      {"пример.рф", false},
      {"", false},
      {std::string(63, 'a') + ".lan", true},
      {std::string(64, 'a') + ".lan", false},
      {name_of_bytes(253), true},
      {name_of_bytes(254), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dns_name(c.text), c.ok) << '"' << c.text << '"';
}

}  // namespace
}  // namespace brivel
