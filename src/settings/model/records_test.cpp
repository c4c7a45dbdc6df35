/*
 * Checks how sessions, services and operation reports are written to JSON and read back. Golden
 * files fix the pretty and compact texts, and each text must parse to the record it came from.
 * Further cases cover what the reader tolerates, such as unknown keys, any key order and records
 * given as arrays, and the exact error texts with their positions. The last tests cover the sorted
 * value form and the repair of text that is not UTF-8.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/text.h"
#include "settings/model/operation_report.h"
#include "settings/model/service.h"
#include "settings/model/testdata_reader.h"

namespace brivel::settings {
namespace {

Service office() { return {"5F1C2A3B-0D4E-4F60-8A7B-9C0D1E2F3A4B", "Cisco AnyConnect «Офис»"}; }

// Matches the operation_report golden files. The tab, newline, quotes, backslash and control byte
// 1 exercise the escaping.
OperationReport report() {
  return {"Brivel включён", "Маршрутизация работает.\tГотово.",
          "route add 10.0.0.1: ok\nmore \"quoted\" \\ text \x01", Outcome::Cancelled, 1765939200123};
}

TEST(SessionJson, GoldenFormsWriteAndReadBack) {
  Session session{office(), "utun4", true};
  std::string pretty = read_testdata("session.pretty.json");
  std::string compact = read_testdata("session.compact.json");
  EXPECT_EQ(serialize_session_pretty(session), pretty);
  EXPECT_EQ(serialize_session_compact(session), compact);
  for (const std::string& text : {pretty, compact}) EXPECT_EQ(parse_session(text), session);
}

TEST(SessionJson, ServiceForms) {
  EXPECT_EQ(serialize_service({"A", "B"}), R"({"id":"A","name":"B"})");
  std::string out;
  // The last argument starts the writer one level deep: the key is indented by four spaces and the
  // closing brace by two, while the opening brace gets no indent because it follows whatever the
  // caller has written.
  json::Writer writer(out, json::Style::Pretty, 1);
  writer.begin_object();
  write_service_field(writer, office());
  writer.end_object();
  EXPECT_EQ(out,
            "{\n"
            "    \"service\": {\n"
            "      \"id\": \"5F1C2A3B-0D4E-4F60-8A7B-9C0D1E2F3A4B\",\n"
            "      \"name\": \"Cisco AnyConnect «Офис»\"\n"
            "    }\n"
            "  }");
  // Keys may come in any order, and an unknown key is skipped with its whole nested value.
  EXPECT_EQ(parse_service(R"({"name":"B","extra":[1,{}],"id":"A"})"), (Service{"A", "B"}));
  // A record may also be an array with its fields in declared order.
  EXPECT_EQ(parse_service_json(R"(["A","B"])"), (Service{"A", "B"}));
}

TEST(SessionJson, DefaultsExtrasAndFailures) {
  Result<Session> session = parse_session(R"({"amnezia":"utun4","service":{"id":"a","name":"b"},"note":1})");
  ASSERT_TRUE(session) << session.error().chain();
  // A missing recovery_needed reads as false, yet it is written out again, so the text below has
  // one key more than the known ones that were read.
  EXPECT_FALSE(session->recovery_needed);
  EXPECT_EQ(serialize_session_compact(*session),
            R"({"service":{"id":"a","name":"b"},"amnezia":"utun4","recovery_needed":false})");
  // In the array form the trailing recovery_needed can be left out too, so two elements are
  // enough.
  EXPECT_EQ(parse_session(R"([["a","b"],"utun4"])"), (Session{{"a", "b"}, "utun4", false}));
  EXPECT_EQ(parse_session("{\"service\":[\"a\",\"b\"],\"amnezia\":\"utun4\"}\n"), (Session{{"a", "b"}, "utun4"}));

  // The column tells where the reader noticed the fault. A missing field is reported at the
  // closing brace of its object: column 33 for the outer one, 21 for the inner service. A
  // duplicate is reported at the end of the second key, column 24. The array with one element
  // fails at its closing bracket, and its message counts all 3 fields although 2 would do.
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"service":{"id":"a","name":"b"}})", "missing field `amnezia` at line 1 column 33"},
      {R"({"service":{"id":"a"},"amnezia":"x"})", "missing field `name` at line 1 column 21"},
      {R"({"amnezia":"x","amnezia":"y","service":{"id":"a","name":"b"}})",
       "duplicate field `amnezia` at line 1 column 24"},
      {R"({"service":{"id":"a","name":"b"},"amnezia":"x"} x)", "trailing characters at line 1 column 49"},
      {R"([["a","b"]])", "invalid length 1, expected struct Session with 3 elements at line 1 column 11"},
  };
  for (const auto& c : cases) {
    Result<Session> failed = parse_session(c.text);
    ASSERT_FALSE(failed) << c.text;
    EXPECT_EQ(failed.error().chain(), c.error);
  }
}

TEST(OperationReportJson, GoldenFormsWriteAndReadBack) {
  const struct {
    std::string_view name;
    // The second case has empty texts and no timestamp, so null must survive the round trip as
    // well.
    OperationReport report;
  } cases[] = {{"operation_report", report()},
               {"operation_report_no_time", {"Ошибка", "", "", Outcome::Error, std::nullopt}}};
  for (const auto& c : cases) {
    std::string pretty = read_testdata(std::string(c.name) + ".pretty.json");
    std::string compact = read_testdata(std::string(c.name) + ".compact.json");
    EXPECT_EQ(serialize_operation_report_pretty(c.report), pretty);
    EXPECT_EQ(serialize_operation_report_compact(c.report), compact);
    for (const std::string& text : {pretty, compact}) EXPECT_EQ(parse_operation_report(text), c.report) << c.name;
  }
}

TEST(OperationReportJson, OutcomesAndMissingKeys) {
  Result<OperationReport> read = parse_operation_report(
      R"({"outcome":"Cancelled","details":"d","body":"b","title":"t","timestamp":null,"x":0})");
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->outcome, Outcome::Cancelled);
  EXPECT_FALSE(read->timestamp);
  // A missing timestamp reads the same as the null above, and both are written back as null.
  read = parse_operation_report(R"({"title":"t","body":"b","details":"d","outcome":"Success"})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->timestamp);
  EXPECT_EQ(serialize_operation_report_compact(*read),
            R"({"title":"t","body":"b","details":"d","outcome":"Success","timestamp":null})");

  // Names match case exactly; the error points at the closing quote of the value, column 57.
  read = parse_operation_report(R"({"title":"t","body":"b","details":"d","outcome":"success"})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain(),
            "unknown variant `success`, expected one of `Running`, `Success`, `Warning`, `Cancelled`, `Error` at "
            "line 1 column 57");
  // Unlike timestamp, details is required; its absence is noticed at the closing brace, column 42.
  read = parse_operation_report(R"({"title":"t","body":"b","outcome":"Error"})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain(), "missing field `details` at line 1 column 42");

  // Fixes the numbers 0 to 4, since outcome_name uses them as indexes; reordering the enum without
  // its names would fail here.
  const Outcome order[] = {Outcome::Running, Outcome::Success, Outcome::Warning, Outcome::Cancelled, Outcome::Error};
  for (std::size_t i = 0; i < std::size(order); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(order[i]), i);
    EXPECT_EQ(parse_outcome_name(outcome_name(order[i])), order[i]);
  }
  EXPECT_EQ(parse_outcome(json::Value("Warning")), Outcome::Warning);
  Result<Outcome> bad = parse_outcome_name("Done");
  ASSERT_FALSE(bad);
  // No line or column follows, because the name was read from a JSON value and not from text.
  EXPECT_EQ(bad.error().chain(),
            "unknown variant `Done`, expected one of `Running`, `Success`, `Warning`, `Cancelled`, `Error`");
}

TEST(OperationReportJson, ValueFormSortsTheKeys) {
  EXPECT_EQ(json::write_compact(operation_report_to_value(report()).value()),
            R"({"body":"Маршрутизация работает.\tГотово.","details":"route add 10.0.0.1: ok\nmore \"quoted\" \\ text )"
            R"(\u0001","outcome":"Cancelled","timestamp":1765939200123,"title":"Brivel включён"})");
  OperationReport untimed = report();
  untimed.timestamp.reset();
  // The journal must equal its reports' own value forms joined by commas, with duplicates kept.
  EXPECT_EQ(json::write_compact(journal_field_to_value({untimed, untimed}).value()),
            "[" + json::write_compact(operation_report_to_value(untimed).value()) + "," +
                json::write_compact(operation_report_to_value(untimed).value()) + "]");
  EXPECT_TRUE(operation_report_to_value(untimed).value().find("timestamp")->is_null());
  EXPECT_EQ(json::write_compact(journal_field_to_value({}).value()), "[]");
}

// A tool's output with bytes that are not UTF-8 costs those bytes, never the whole value.
TEST(OperationReportJson, TextsThatAreNotUtf8BecomeReplacementCharacters) {
  OperationReport broken = report();
  // The bytes FF and FE can't start a character and cost one replacement each; F0 9F 98 is a
  // four-byte character cut short and costs one in all.
  broken.details = "route: \xff\xfe bad \xF0\x9F\x98 end";
  // C0 is never a valid lead byte, so it and the stray 80 are replaced separately.
  broken.title = "\xC0\x80";
  Result<json::Value> value = operation_report_to_value(broken);
  ASSERT_TRUE(value) << value.error().chain();
  EXPECT_EQ(*value->find("details")->as_string(), "route: \uFFFD\uFFFD bad \uFFFD end");
  EXPECT_EQ(*value->find("title")->as_string(), "\uFFFD\uFFFD");
  const std::string pretty = serialize_operation_report_pretty(broken);
  EXPECT_TRUE(text::is_valid_utf8(pretty));
  // The text writer repairs the bytes as the value form does, so reading back gives the
  // replacements, not the original bytes.
  EXPECT_EQ(parse_operation_report(pretty).value().details, "route: \uFFFD\uFFFD bad \uFFFD end");
}

}  // namespace
}  // namespace brivel::settings
