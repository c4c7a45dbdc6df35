/*
 * Checks that Status survives the trip to JSON and back, in compact and pretty form, and that bad
 * input gives exact error text. full_status supplies the filled value compared with the golden
 * files; shorter inline texts cover defaults, failures and the single-field writers.
 */
#include <string>

#include <gtest/gtest.h>

#include "settings/model/routing_status.h"
#include "settings/model/testdata_reader.h"

namespace brivel::settings {
namespace {

// Each field differs from its default, so one dropped by the writer or the reader fails the round
// trip; false counts for corporate_blocking because its default is absent.
Status full_status() {
  Status status;
  status.version = "0.2.44";
  status.updated_at = 1765939200;
  status.ready = true;
  status.mode = RoutingMode::Together;
  status.preparation = 1765939100000;
  status.cisco_login = LoginPreparation{true, "Можно входить в Cisco"};
  status.public_zones_active = true;
  status.repairing_rules = true;
  status.corporate_blocking = false;
  DirectRules rules;
  rules.zones = {"example.org"};
  rules.sites = {"b.example.com", "a.example.com"};
  rules.ips = {*Ipv4Address::parse("10.0.0.2"), *Ipv4Address::parse("9.0.0.1")};
  status.applied_rules = rules;
  // The set sorts itself, so a.corp is written before b.corp whatever the order here.
  status.direct_conflicts = {"b.corp", "a.corp"};
  status.message = "Маршрутизация работает";
  return status;
}

TEST(RoutingStatus, GoldenFormsWriteAndReadBack) {
  std::string compact = read_testdata("status.compact.json");
  std::string pretty = read_testdata("status.pretty.json");
  // The comparison is byte for byte: a final line feed added to the compact file would fail it,
  // since that form ends at the closing brace.
  EXPECT_EQ(serialize_routing_status(full_status()), compact);
  EXPECT_EQ(serialize_routing_status_pretty(full_status()), pretty);
  for (const std::string& text : {compact, pretty}) EXPECT_EQ(parse_routing_status(text), full_status());
}

TEST(RoutingStatus, MissingOptionalKeysReadAndAllTwelveAreWritten) {
  Result<Status> status =
      parse_routing_status(R"({"message":"Нет данных","mode":null,"ready":false,"updated_at":0,"future":[1]})");
  ASSERT_TRUE(status) << status.error().chain();
  // Missing keys come back as their defaults (empty string, false, null or empty array), and the
  // unknown key future is dropped.
  EXPECT_EQ(serialize_routing_status(*status),
            R"({"version":"","updated_at":0,"ready":false,"mode":null,"preparation":null,"cisco_login":null,)"
            R"("public_zones_active":false,"repairing_rules":false,"corporate_blocking":null,"applied_rules":null,)"
            R"("direct_conflicts":[],"message":"Нет данных"})");
}

TEST(RoutingStatus, ReaderFailures) {
  // A missing key is reported at the closing brace (column 29), a bad value at its closing quote
  // (60), an unknown or repeated key at the closing quote of that key (94 and 52).
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"updated_at":0,"ready":true})", "missing field `message` at line 1 column 29"},
      {R"({"updated_at":0,"ready":true,"message":"m","mode":"together"})",
       "unknown variant `together`, expected one of `Direct`, `Cisco`, `Scoped`, `Preparing`, `Amnezia`, "
       "`Together` at line 1 column 60"},
      {R"({"updated_at":0,"ready":true,"message":"m","applied_rules":{"zones":[],"sites":[],"ips":[],"x":1}})",
       "unknown field `x`, expected one of `zones`, `sites`, `ips` at line 1 column 94"},
      {R"({"updated_at":0,"ready":true,"message":"m","message":"n"})",
       "duplicate field `message` at line 1 column 52"},
  };
  for (const auto& c : cases) {
    Result<Status> status = parse_routing_status(c.text);
    ASSERT_FALSE(status) << c.text;
    EXPECT_EQ(status.error().chain(), c.error);
  }
  Result<Status> together = parse_routing_status(R"({"updated_at":0,"ready":true,"message":"m","mode":"Together"})");
  ASSERT_TRUE(together);
  EXPECT_EQ(together->mode, RoutingMode::Together);
}

TEST(RoutingStatus, FieldWriters) {
  std::string out;
  json::Writer writer(out, json::Style::Pretty);
  writer.begin_object();
  write_corporate_blocking_field(writer, true);
  write_applied_rules_field(writer, std::nullopt);
  // An empty set stays on one line as [] even in pretty style.
  write_direct_conflicts_field(writer, {});
  writer.end_object();
  EXPECT_EQ(out, "{\n  \"corporate_blocking\": true,\n  \"applied_rules\": null,\n  \"direct_conflicts\": []\n}");
}

}  // namespace
}  // namespace brivel::settings
