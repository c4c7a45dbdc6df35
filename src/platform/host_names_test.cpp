/*
 * Checks the hosts-file parser on text held in memory, so no file is read. One sample mixes good,
 * commented, malformed and blank lines, and a table of names is looked up in it.
 */
#include "platform/host_names.h"

#include <gtest/gtest.h>

namespace brivel::platform {
namespace {

TEST(HostsText, AnswersAsTheMacsResolverReadsIt) {
  const std::string_view hosts =
      "##\n# Host Database\n##\n127.0.0.1\tlocalhost\n255.255.255.255 broadcasthost\n::1 localhost storage.example.net\n"
      "10.0.0.1 # storage.example.net\n"
      "127.0.0.1  first.example  Storage.Example.NET\t# the demo's release server\n"
      "198.51.100.9 storage.example.net\n"
      "10.0.0.01 bad.example\nnot-an-address other.example\n  \t\r\n192.0.2.7 crlf.example\r\n";
  const struct {
    std::string_view name;
    std::optional<std::string> address;
  } rows[] = {
      {"storage.example.net", "127.0.0.1"},  // the first IPv4 line wins; IPv6 and commented names do not
      {"STORAGE.example.net", "127.0.0.1"},
      {"first.example", "127.0.0.1"},
      {"localhost", "127.0.0.1"},
      {"crlf.example", "192.0.2.7"},
      {"bad.example", std::nullopt},  // not a strict IPv4 address
      {"other.example", std::nullopt},
      {"example.net", std::nullopt},
      {"storage.example.ne", std::nullopt},
      {"", std::nullopt},
  };
  // The name is printed on failure, since the rows share one expectation.
  for (const auto& row : rows) EXPECT_EQ(address_in_hosts_text(hosts, row.name), row.address) << row.name;
  EXPECT_EQ(address_in_hosts_text("", "localhost"), std::nullopt);
  EXPECT_EQ(address_in_hosts_text("127.0.0.1 localhost", "localhost"), "127.0.0.1");  // no final newline
}

}  // namespace
}  // namespace brivel::platform
