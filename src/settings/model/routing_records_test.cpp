/*
 * Pins the JSON forms of the small routing records by comparing exact written text, values read
 * back and full error messages. Some parsers take raw text and end their errors with a line and
 * column; others take a name or a parsed json::Value and give no position. A change of key order,
 * enum spelling or error wording therefore fails here.
 */
#include <string>

#include <gtest/gtest.h>

#include "settings/model/routing_records.h"

namespace brivel::settings {
namespace {

// Gives "read" on success, so a parser that accepts bad input shows up as a text mismatch instead
// of an access to a missing error.
std::string error_of(const auto& result) { return result ? "read" : result.error().chain(); }

TEST(RoutingRecords, RoutingModeNamesInOrder) {
  const std::string_view names[] = {"Direct", "Cisco", "Scoped", "Preparing", "Amnezia", "Together"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    // The cast ties the list position to the enumerator's value: Direct must be 0 and Together 5,
    // so reordering or inserting a mode breaks this loop.
    EXPECT_EQ(routing_mode_name(static_cast<RoutingMode>(i)), names[i]);
    EXPECT_EQ(parse_routing_mode_name(names[i]), static_cast<RoutingMode>(i));
  }
  EXPECT_EQ(parse_routing_mode(json::Value("Together")).value(), RoutingMode::Together);
  EXPECT_EQ(parse_routing_mode(json::Value(nullptr)).value(), std::nullopt);
  EXPECT_EQ(error_of(parse_routing_mode_name("together")),
            "unknown variant `together`, expected one of `Direct`, `Cisco`, `Scoped`, `Preparing`, `Amnezia`, "
            "`Together`");
  EXPECT_EQ(error_of(parse_routing_mode(json::Value(5))), "expected value");
}

TEST(RoutingRecords, PowerStateFileHoldsOneJsonString) {
  EXPECT_EQ(serialize_power_state(PowerState::Stopped), R"("stopped")");
  EXPECT_EQ(parse_power_state(" \"restoring\"\n"), PowerState::Restoring);
  EXPECT_EQ(parse_power_state(R"("running")"), PowerState::Running);
  EXPECT_EQ(error_of(parse_power_state(R"("Stopped")")),
            "unknown variant `Stopped`, expected one of `running`, `starting`, `restoring`, `stopped` at line 1 "
            "column 9");
  // The string ends at column 9 and the space at 10 is skipped, so the x at 11 is the first
  // character refused.
  EXPECT_EQ(error_of(parse_power_state(R"("stopped" x)")), "trailing characters at line 1 column 11");
}

TEST(RoutingRecords, LoginPreparation) {
  Result<json::Value> value = json::parse(R"({"message":"Войдите","ready":true,"x":1})");
  ASSERT_TRUE(value);
  EXPECT_EQ(parse_login_preparation(*value).value(), (LoginPreparation{true, "Войдите"}));
  EXPECT_EQ(parse_login_preparation(json::Value(nullptr)).value(), std::nullopt);
  value = json::parse(R"({"ready":true})");
  ASSERT_TRUE(value);
  EXPECT_EQ(error_of(parse_login_preparation(*value)), "missing field `message`");

  std::string out;
  json::Writer writer(out, json::Style::Compact);
  writer.begin_object();
  // The output puts ready before message, although the input above has them the other way round;
  // the caller opens and closes the enclosing object.
  write_login_preparation_field(writer, "cisco_login", LoginPreparation{false, "m"});
  writer.end_object();
  EXPECT_EQ(out, R"({"cisco_login":{"ready":false,"message":"m"}})");
}

TEST(RoutingRecords, NoticesNeedACompleteReport) {
  std::vector<Notice> notices = {
      {1765939200000, {"Маршруты восстановлены", "b", "d", Outcome::Warning, 1765939200000}},
      {1765939200001, {"t", "b", "d", Outcome::Error, std::nullopt}}};
  std::string text = serialize_notices(notices);
  EXPECT_EQ(text,
            R"([{"id":1765939200000,"report":{"title":"Маршруты восстановлены","body":"b","details":"d",)"
            R"("outcome":"Warning","timestamp":1765939200000}},{"id":1765939200001,"report":{"title":"t",)"
            R"("body":"b","details":"d","outcome":"Error","timestamp":null}}])");
  EXPECT_EQ(parse_notices(text), notices);
  // Column 56 is the brace that closes the report: a missing key is noticed only when its object
  // ends.
  EXPECT_EQ(error_of(parse_notices(R"([{"id":1,"report":{"title":"t","body":"b","details":"d"}}])")),
            "missing field `outcome` at line 1 column 56");
  // This report has no timestamp either, yet the error is the missing id at the outer brace, so an
  // absent timestamp is accepted.
  EXPECT_EQ(error_of(parse_notices(R"([{"report":{"title":"t","body":"b","details":"d","outcome":"Error"}}])")),
            "missing field `id` at line 1 column 68");
}

TEST(RoutingRecords, ScopeKeepsPropertyListValues) {
  // Dictionary keys are written in the order given, InterfaceName before Addresses, and
  // SearchOrder stays a number.
  Scope scope{"B2C3",
              plist::Value(plist::Dictionary{{"InterfaceName", "utun5"}, {"Addresses", plist::Array{"10.8.0.2"}}}),
              plist::Value(plist::Dictionary{{"ServerAddresses", plist::Array{"10.0.0.53"}}}),
              plist::Value(plist::Dictionary{{"ServerAddresses", plist::Array{"10.0.0.53"}},
                                             {"SupplementalMatchDomains", plist::Array{""}},
                                             {"SearchOrder", 1}})};
  std::string text = serialize_scope(scope);
  EXPECT_EQ(text,
            R"({"service":"B2C3","ipv4":{"InterfaceName":"utun5","Addresses":["10.8.0.2"]},)"
            R"("original":{"ServerAddresses":["10.0.0.53"]},"applied":{"ServerAddresses":["10.0.0.53"],)"
            R"("SupplementalMatchDomains":[""],"SearchOrder":1}})");
  EXPECT_EQ(parse_scope(text), scope);
  // Column 40 is the last letter of null; the empty dictionary given for ipv4 passes.
  EXPECT_EQ(error_of(parse_scope(R"({"service":"s","ipv4":{},"original":null,"applied":{}})")),
            "invalid type: null, expected a property-list value at line 1 column 40");
}

TEST(RoutingRecords, ScopedRoute) {
  ScopedRoute route{"192.168.1.1", "en0"};
  EXPECT_EQ(serialize_scoped_route(route), R"({"gateway":"192.168.1.1","interface":"en0"})");
  EXPECT_EQ(parse_scoped_route(R"({"interface":"en0","gateway":"192.168.1.1","since":3})"), route);
  // An array is read by position: gateway first, then interface.
  EXPECT_EQ(parse_scoped_route(R"(["192.168.1.1","en0"])"), route);
  EXPECT_EQ(error_of(parse_scoped_route(R"({"gateway":"g"})")), "missing field `interface` at line 1 column 15");
}

}  // namespace
}  // namespace brivel::settings
