/*
 * Runs the record binder from declaration to text and back, using sample records that cover
 * required, optional, defaulted and omitted fields, an enum and a field codec. Config and Report
 * live in their own namespace with json_record() and json_enum() beside them, so the binder has to
 * find those by argument-dependent lookup, as it does for real callers. The failure tables compare
 * whole messages with line and column, so they also pin down when the binder fixes an error's
 * position. Changing a field's order, name or options below changes the expected texts.
 */
#include "core/json_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brivel::json_example {

// The enumerators must keep the values 0, 1, ... in the same order as the names in json_enum():
// writing uses the value as an index into the names, and reading casts the index back. Cancelled
// is 3 and so travels as names[3].
enum class Outcome { Running, Success, Warning, Cancelled, Error };
constexpr auto json_enum(const Outcome*) {
  return json::enum_names("Running", "Success", "Warning", "Cancelled", "Error");
}

struct Config {
  std::optional<std::string> vpn_service;
  std::vector<std::string> vpn_hosts;
  std::vector<std::string> corporate_resources;
  std::string dns_resolver;
  std::uint64_t connection_timeout_seconds = 0;
  // Lets the round-trip checks compare whole records, and Report's own comparison needs it for its
  // vector of Config.
  bool operator==(const Config&) const = default;
};

// The pointer only selects the overload; the binder passes null, so it must not be dereferenced.
inline const auto& json_record(const Config*) {
  using namespace json;
  // Built once and returned by reference. The field order is both the written key order and the
  // element order of the array form. Without any options, vpn_service may be missing because it is
  // a std::optional, while the other four are required.
  static const auto r = record<Config>("Config", Unknown::Reject,
      field("vpn_service", &Config::vpn_service),
      field("vpn_hosts", &Config::vpn_hosts),
      field("corporate_resources", &Config::corporate_resources),
      field("dns_resolver", &Config::dns_resolver),
      field("connection_timeout_seconds", &Config::connection_timeout_seconds));
  return r;
}

struct Report {
  std::string title;
  // This initialiser does not make the key optional: the field is declared without a default, so a
  // document without "outcome" still fails.
  Outcome outcome = Outcome::Running;
  std::optional<std::uint64_t> timestamp;
  std::optional<std::string> icon;
  bool recovery_needed = false;
  std::uint32_t version = 0;
  std::map<std::string, std::vector<std::string>> flags;
  std::string message;
  std::vector<Config> configs;
  bool operator==(const Report&) const = default;
};

inline const auto& json_record(const Report*) {
  using namespace json;
  // The two optionals differ on purpose: an empty timestamp is written as null, while an empty
  // icon leaves its key out. recovery_needed, flags and configs fall back to false or empty, and
  // message to "none"; title, outcome and version must be present.
  static const auto r = record<Report>("Report", Unknown::Ignore,
      field("title", &Report::title),
      field("outcome", &Report::outcome),
      field("timestamp", &Report::timestamp),
      field("icon", &Report::icon).omit_if_empty(),
      field("recovery_needed", &Report::recovery_needed).or_default(),
      field("version", &Report::version),
      field("flags", &Report::flags).or_default(),
      field("message", &Report::message).default_to("none"),
      field("configs", &Report::configs).or_default());
  return r;
}

}  // namespace brivel::json_example

namespace brivel::json {
namespace {

using json_example::Config;
using json_example::Outcome;
using json_example::Report;

// Leaves the optional and one list empty, so the expected texts show that null and [] are written
// when omit_if_empty() is not set.
Config sample_config() {
  return Config{std::nullopt, {"vpn.corp.lan", "vpn2.corp.lan"}, {}, "1.1.1.1", 180};
}

// Returns "ok" when the read succeeds, so a table row can expect success as well as an error
// message.
template <class T>
std::string failure(std::string_view text) {
  Result<T> r = read_record<T>(text);
  return r ? "ok" : r.error().display();
}

TEST(JsonRecord, WritesDeclaredOrderPrettyAndCompact) {
  EXPECT_EQ(write_record_pretty(sample_config()),
            "{\n"
            "  \"vpn_service\": null,\n"
            "  \"vpn_hosts\": [\n"
            "    \"vpn.corp.lan\",\n"
            "    \"vpn2.corp.lan\"\n"
            "  ],\n"
            "  \"corporate_resources\": [],\n"
            "  \"dns_resolver\": \"1.1.1.1\",\n"
            "  \"connection_timeout_seconds\": 180\n"
            "}");
  EXPECT_EQ(write_record_compact(sample_config()),
            R"({"vpn_service":null,"vpn_hosts":["vpn.corp.lan","vpn2.corp.lan"],"corporate_resources":[],)"
            R"("dns_resolver":"1.1.1.1","connection_timeout_seconds":180})");
}

TEST(JsonRecord, ReadsKeysInAnyOrderAndTheArrayForm) {
  // The first text leaves out vpn_service, which the object form reads as empty. The array form
  // has to spell it as null, because there a missing optional is a length error.
  const char* texts[] = {
      R"({"connection_timeout_seconds": 180, "dns_resolver": "1.1.1.1", "corporate_resources": [],
          "vpn_hosts": ["vpn.corp.lan", "vpn2.corp.lan"]})",
      R"({"vpn_service":null,"vpn_hosts":["vpn.corp.lan","vpn2.corp.lan"],"corporate_resources":[],"dns_resolver":"1.1.1.1","connection_timeout_seconds":180})",
      R"([null, ["vpn.corp.lan", "vpn2.corp.lan"], [], "1.1.1.1", 180])",
  };
  for (const char* text : texts) {
    Result<Config> c = read_record<Config>(text);
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(*c, sample_config());
  }
  // The Result is compared with a plain Config, so a failed read counts as unequal and fails the
  // check.
  EXPECT_EQ(read_record<Config>(write_record_pretty(sample_config())), sample_config());
}

TEST(JsonRecord, RecordFailuresReadLikeTheReader) {
  // Columns show how much was consumed when the position was fixed. A missing field is noticed at
  // the closing brace, which is column 66 in the first row. A scalar of the wrong type is consumed
  // first, so "x" is reported at its closing quote, column 17, whereas {} in the same place is not
  // entered and gives column 14. In the duplicate row the second key ends at column 28 but the
  // error is at 29, since read() tries to close the object before fixing the position. An extra
  // array element is caught by end_array(), and text after the value by end().
  const struct { std::string_view text, message; } cases[] = {
      {R"({"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1"})",
       "missing field `connection_timeout_seconds` at line 1 column 66"},
      {R"({"vpn_hosts":[],"comment":1})",
       "unknown field `comment`, expected one of `vpn_service`, `vpn_hosts`, `corporate_resources`, "
       "`dns_resolver`, `connection_timeout_seconds` at line 1 column 25"},
      {R"({"VPN_HOSTS":[]})", "unknown field `VPN_HOSTS`, expected one of `vpn_service`, `vpn_hosts`, "
                              "`corporate_resources`, `dns_resolver`, `connection_timeout_seconds` at line 1 column 12"},
      {R"({"vpn_hosts":[], "vpn_hosts" :[]})", "duplicate field `vpn_hosts` at line 1 column 29"},
      {R"([null, [], []])", "invalid length 3, expected struct Config with 5 elements at line 1 column 14"},
      {R"([null, [], [], "1.1.1.1", 180, 1])", "trailing characters at line 1 column 32"},
      {R"("abc")", "invalid type: string \"abc\", expected struct Config at line 1 column 5"},
      {"17", "invalid type: integer `17`, expected struct Config at line 1 column 2"},
      {"null", "invalid type: null, expected struct Config at line 1 column 4"},
      {R"({"connection_timeout_seconds": 180.0})",
       "invalid type: floating point `180.0`, expected u64 at line 1 column 36"},
      {R"({"connection_timeout_seconds": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {R"({"connection_timeout_seconds": "180"})", "invalid type: string \"180\", expected u64 at line 1 column 36"},
      {R"({"vpn_hosts": [null]})", "invalid type: null, expected a string at line 1 column 19"},
      {R"({"vpn_hosts": "x"})", "invalid type: string \"x\", expected a sequence at line 1 column 17"},
      {R"({"vpn_hosts": {}})", "invalid type: map, expected a sequence at line 1 column 14"},
      {R"({"dns_resolver": null})", "invalid type: null, expected a string at line 1 column 21"},
      {R"({"vpn_service": 5})", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {"[null,[],[],\n\"x\",1] x", "trailing characters at line 2 column 8"},
      {R"({"vpn_hosts": ["a",]})", "trailing comma at line 1 column 20"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<Config>(c.text), c.message) << c.text;
}

TEST(JsonRecord, DefaultsOptionalsAndIgnoredKeys) {
  // Unknown::Ignore has to skip a nested value as well as a scalar, then carry on with the
  // declared keys.
  Result<Report> r = read_record<Report>(R"({"extra": {"deep": [1, {"x": null}]}, "version": 1,
                                            "outcome": "Cancelled", "title": "T", "extra2": 5})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->outcome, Outcome::Cancelled);
  EXPECT_EQ(r->timestamp, std::nullopt);
  EXPECT_EQ(r->message, "none");
  EXPECT_FALSE(r->recovery_needed);
  // icon is absent and timestamp is null, although both are empty.
  EXPECT_EQ(write_record_compact(*r),
            R"({"title":"T","outcome":"Cancelled","timestamp":null,"recovery_needed":false,"version":1,)"
            R"("flags":{},"message":"none","configs":[]})");

  r->icon = "wifi";
  r->timestamp = 1700000000000;
  r->flags["10.0.0.1"] = {"GATEWAY", "HOST", "STATIC"};
  r->flags["1.0.0.1"] = {};
  r->configs.push_back(sample_config());
  const std::string pretty = write_record_pretty(*r);
  EXPECT_EQ(pretty,
            "{\n  \"title\": \"T\",\n  \"outcome\": \"Cancelled\",\n  \"timestamp\": 1700000000000,\n"
            "  \"icon\": \"wifi\",\n  \"recovery_needed\": false,\n  \"version\": 1,\n  \"flags\": {\n"
            "    \"1.0.0.1\": [],\n    \"10.0.0.1\": [\n      \"GATEWAY\",\n      \"HOST\",\n      \"STATIC\"\n"
            "    ]\n  },\n  \"message\": \"none\",\n  \"configs\": [\n    {\n      \"vpn_service\": null,\n"
            "      \"vpn_hosts\": [\n        \"vpn.corp.lan\",\n        \"vpn2.corp.lan\"\n      ],\n"
            "      \"corporate_resources\": [],\n      \"dns_resolver\": \"1.1.1.1\",\n"
            "      \"connection_timeout_seconds\": 180\n    }\n  ]\n}");
  EXPECT_EQ(read_record<Report>(pretty), *r);
  EXPECT_EQ(read_record<Report>(write_record_compact(*r)), *r);
  // Goes from record to text, to Value, to text again and back to a record, so it covers both
  // conversions at once.
  EXPECT_EQ(read_record_value<Report>(to_value(*r).value()), *r);

  // The array form fills trailing defaults but not a missing required or optional value.
  Result<Report> short_form = read_record<Report>(R"(["T", "Success", 5, "i", true, 2])");
  ASSERT_TRUE(short_form) << short_form.error().display();
  EXPECT_EQ(short_form->message, "none");
  // The six values above end at version, and the three fields after it all have defaults. Here the
  // input stops at index 2, timestamp, which is optional but has no default, hence "invalid length
  // 2".
  EXPECT_EQ(failure<Report>(R"(["T", "Success"])"),
            "invalid length 2, expected struct Report with 9 elements at line 1 column 16");
}

TEST(JsonRecord, EnumsAndNestedFailures) {
  // Variant names are matched exactly, so "success" is not Success. A number gives the plain
  // "expected value" error rather than an invalid type, and {"Error":null} is accepted as another
  // spelling of "Error". 4294967296 is 2^32, one above the u32 maximum. Errors inside configs keep
  // the position of the inner object: the missing corporate_resources is placed at that object's
  // closing brace, column 70, not at the end of the text.
  const struct { std::string_view text, message; } cases[] = {
      {R"({"title":"T","version":1,"outcome":"success"})",
       "unknown variant `success`, expected one of `Running`, `Success`, `Warning`, `Cancelled`, `Error` "
       "at line 1 column 44"},
      {R"({"title":"T","version":1,"outcome":3})", "expected value at line 1 column 36"},
      {R"({"title":"T","version":1,"outcome":{"Error":null}})", "ok"},
      {R"({"title":"T","outcome":"Error"})", "missing field `version` at line 1 column 31"},
      {R"({"title":"T","outcome":"Error","version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 51"},
      {R"({"title":"T","outcome":"Error","version":1,"configs":[{"vpn_hosts":[]}]})",
       "missing field `corporate_resources` at line 1 column 70"},
      {R"({"title":"T","outcome":"Error","version":1,"configs":[{"x":1}]})",
       "unknown field `x`, expected one of `vpn_service`, `vpn_hosts`, `corporate_resources`, `dns_resolver`, "
       "`connection_timeout_seconds` at line 1 column 58"},
      {R"({"title":"T","outcome":"Error","version":1,"title":"U"})", "duplicate field `title` at line 1 column 50"},
      {R"({"title":"T","outcome":"Error","version":1,"recovery_needed":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 66"},
      {R"({"title":"T","outcome":"Error","version":1,"flags":[]})",
       "invalid type: sequence, expected a map at line 1 column 51"},
  };
  // Streams the input, since the assertion alone would not show which row failed.
  for (const auto& c : cases) EXPECT_EQ(failure<Report>(c.text), c.message) << c.text;
}

// A field codec of its own: a host name that must not be empty.
struct NonEmptyText {
  // Delegates to the string codec first, so a wrong type or broken string gets the usual message
  // and only the emptiness rule is added here.
  static bool read(Reader& r, std::string& out) {
    if (!Codec<std::string>::read(r, out)) return false;
    if (!out.empty()) return true;
    // The string is already consumed, so the position lands on its closing quote: column 11 for
    // {"name": ""}.
    r.invalid_value(describe_string(out), "a host name");
    return r.fix_position();
  }
  // The record writes each member through its field's codec too, so a codec used for a written
  // record needs both functions.
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

struct Host {
  std::string name;
};
inline const auto& json_record(const Host*) {
  // using_codec() returns a field of another type, with the name, member and options carried over.
  static const auto r = record<Host>("Host", Unknown::Ignore, field("name", &Host::name).using_codec<NonEmptyText>());
  return r;
}

TEST(JsonRecord, FieldCodecsAndMembersAddedOneByOne) {
  EXPECT_EQ(failure<Host>(R"({"name": ""})"), "invalid value: string \"\", expected a host name at line 1 column 11");
  EXPECT_EQ(read_record<Host>(R"({"name": "a"})")->name, "a");

  // Starts from text that already holds an open object with one member, as when a record is added
  // to a larger document.
  std::string out = "{\n  \"version\": 1";
  Writer w(out, Style::Pretty, 0);
  // Tells the writer that the object already has a member, so the next key is preceded by a comma.
  w.continue_object(true);
  w.key("host");
  write(w, Host{"a"});
  // The opening brace was written by hand, so the closing one is too.
  out += "\n}";
  EXPECT_EQ(out, "{\n  \"version\": 1,\n  \"host\": {\n    \"name\": \"a\"\n  }\n}");
}

TEST(JsonRecord, ValueReadsReportNoPosition) {
  Result<Value> v = parse(R"({"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1"})");
  ASSERT_TRUE(v);
  // Same content as the first row of the failure table, but a parsed Value has no source text to
  // point into, so the message ends without a line and column.
  Result<Config> c = read_record_value<Config>(*v);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "missing field `connection_timeout_seconds`");
}

TEST(JsonRecord, IntegerRanges) {
  EXPECT_EQ(read_record<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(failure<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(read_record<std::int64_t>("-9223372036854775808"), INT64_MIN);
  // 2^63 still fits an unsigned 64-bit number, so it arrives as an integer and fails the range
  // check as an invalid value.
  EXPECT_EQ(failure<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  // 2^64 fits no integer kind and arrives as a double, so it is an invalid type and is shown
  // rounded.
  EXPECT_EQ(failure<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20");
  // Negative zero is also read as a double, so even a zero is refused here when written with a
  // minus sign.
  EXPECT_EQ(failure<std::uint32_t>("-0"), "invalid type: floating point `-0.0`, expected u32 at line 1 column 2");
  EXPECT_EQ(failure<std::uint32_t>("true"), "invalid type: boolean `true`, expected u32 at line 1 column 4");
  // Column 0, because the bracket is only peeked at and nothing has been consumed.
  EXPECT_EQ(failure<std::uint32_t>("[1]"), "invalid type: sequence, expected u32 at line 1 column 0");
  EXPECT_EQ(read_record<double>("1"), 1.0);
}

// A value the reader cannot take back is an error, never a silent null.
TEST(JsonRecord, ValueFormReportsWhatCannotBeReadBack) {
  Value deep;
  // Each pass wraps the previous value in a one-element array, giving 200 levels, more than the
  // reader accepts. Writing them succeeds, so the error comes from to_value() parsing its own
  // text.
  for (int level = 0; level < 200; ++level) deep = Value(Array{std::move(deep)});
  Result<Value> value = to_value(deep);
  ASSERT_FALSE(value);
  EXPECT_NE(value.error().chain().find("recursion limit exceeded"), std::string::npos) << value.error().chain();
}

}  // namespace
}  // namespace brivel::json
