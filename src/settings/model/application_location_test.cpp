/*
 * Checks the compact text of an ApplicationLocation, the input forms its reader accepts and the
 * error for a missing key.
 */
#include "settings/model/application_location.h"

#include <gtest/gtest.h>

namespace brivel::settings {
namespace {

TEST(ApplicationLocationJson, RoundTripsCompact) {
  // The quotes in the path make the writer escape and the reader unescape.
  const ApplicationLocation location{"/Applications/Brivel \"new\".app", "file:///.file/id=16777220.1234/"};
  const std::string text = serialize_application_location(location);
  EXPECT_EQ(text, R"({"bundle":"/Applications/Brivel \"new\".app","reference":"file:///.file/id=16777220.1234/"})");
  EXPECT_EQ(parse_application_location(text), Result<ApplicationLocation>(location));
  // Keys may come in another order, and an unknown one is skipped.
  EXPECT_EQ(parse_application_location(R"({"reference":"r","bundle":"b","extra":true})"),
            Result<ApplicationLocation>(ApplicationLocation{"b", "r"}));
  // An array fills the fields by position, in the declared order.
  EXPECT_EQ(parse_application_location(R"(["b","r"])"), Result<ApplicationLocation>(ApplicationLocation{"b", "r"}));
}

TEST(ApplicationLocationJson, BothKeysAreRequired) {
  Result<ApplicationLocation> missing = parse_application_location(R"({"bundle":"b"})");
  ASSERT_FALSE(missing);
  // Column 14 is the closing brace, where the reader knows that no further key follows.
  EXPECT_EQ(missing.error().chain(), "missing field `reference` at line 1 column 14");
}

}  // namespace
}  // namespace brivel::settings
