/*
 * Pins down the exact JSON text of a Config and the exact messages of its readers. Golden files
 * fix the pretty and compact forms in both directions; the other tests cover key order, the array
 * form, errors with their positions, and equality, which the round trips rely on. The helpers turn
 * the appending writers and the Result into plain strings, so that most checks are simple
 * comparisons.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"

namespace brivel::config {
namespace {

// Reads the whole file as raw bytes, since the comparison with the golden text is exact, down to
// the line ends.
std::string read_testdata(std::string_view name) {
  // Run outside ctest the variable may be missing: a clear "file not found" then, not a null path.
  const char* source = std::getenv("BRIVEL_SOURCE_DIR");
  std::filesystem::path path = std::filesystem::path(source ? source : ".") / "src/config/testdata" / name;
  std::ifstream in(path, std::ios::binary);
  // An ASSERT cannot be used in a function that returns a value. A missing file is reported here,
  // and the function then returns empty text.
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every field differs from default_config, so a field lost on the way cannot hide behind its
// default. The service name brings Cyrillic letters and quotes that JSON must escape, and the
// second host has capitals that must survive.
Config full_config() {
  Config config;
  config.vpn_service = "Корпоративный VPN \"Главный\"";
  config.vpn_hosts = {"vpn1.corp.lan", "VPN2.corp.lan"};
  config.corporate_resources = {"wiki.corp.lan"};
  config.dns_resolver = "10.0.0.1";
  config.connection_timeout_seconds = 120;
  return config;
}

std::string pretty(const Config& config, int level = 0) {
  std::string out;
  serialize_config_pretty(config, out, level);
  return out;
}

std::string compact(const Config& config) {
  std::string out;
  serialize_config_compact(config, out);
  return out;
}

// "read" matches none of the expected messages, so a text that is wrongly accepted shows up as a
// plain mismatch.
std::string read_error(std::string_view text) {
  Result<Config> config = parse_config(text);
  return config ? "read" : config.error().chain();
}

// The full and the default profile together show the service both present and as null, and the
// lists both filled and empty.
TEST(ConfigJson, GoldenFormsWriteAndReadBack) {
  const struct {
    std::string_view name;
    Config config;
  } cases[] = {{"config_full", full_config()}, {"config_default", default_config()}};
  for (const auto& c : cases) {
    std::string pretty_golden = read_testdata(std::string(c.name) + ".pretty.json");
    std::string compact_golden = read_testdata(std::string(c.name) + ".compact.json");
    // Both pretty writers are held to the same file, so at level 0 they must agree byte for byte.
    EXPECT_EQ(pretty(c.config), pretty_golden) << c.name;
    EXPECT_EQ(config_to_pretty(c.config), pretty_golden) << c.name;
    EXPECT_EQ(compact(c.config), compact_golden) << c.name;
    // Both forms have to read back to the same Config, through either text reader. The ASSERT
    // comes before the dereference, since a failed Result holds no Config.
    for (const std::string& text : {pretty_golden, compact_golden}) {
      Result<Config> back = parse_config(text);
      ASSERT_TRUE(back) << back.error().chain();
      EXPECT_EQ(*back, c.config) << c.name;
      Result<Config> from_text = parse_config_json(text);
      ASSERT_TRUE(from_text);
      EXPECT_EQ(*from_text, c.config);
    }
  }
}

// The earlier "x" must stay, because the writer appends. At level 1 the opening brace gets no
// indent, as the caller has already placed it; the fields stand at level 2 (four spaces) and the
// closing brace at level 1 (two spaces).
TEST(ConfigJson, PrettyFormAppendsAtTheNestingLevel) {
  std::string out = "x";
  serialize_config_pretty(default_config(), out, 1);
  EXPECT_EQ(out,
            "x{\n"
            "    \"vpn_service\": null,\n"
            "    \"vpn_hosts\": [],\n"
            "    \"corporate_resources\": [],\n"
            "    \"dns_resolver\": \"1.1.1.1\",\n"
            "    \"connection_timeout_seconds\": 180\n"
            "  }");
}

// A missing vpn_service reads as absent and is written back as null. White space around the object
// is allowed.
TEST(ConfigJson, ReadsKeysInAnyOrderAndWritesThemInDeclaredOrder) {
  Result<Config> config = parse_config(
      R"( {"connection_timeout_seconds": 29, "dns_resolver": "x", "corporate_resources": [], "vpn_hosts": ["a"]} )"
      "\n\t\r");
  // The host "a", the resolver "x" and the time-out 29 would all fail validate_config; the reader
  // takes them because it checks the shape only.
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_FALSE(config->vpn_service);
  EXPECT_EQ(compact(*config),
            R"({"vpn_service":null,"vpn_hosts":["a"],"corporate_resources":[],"dns_resolver":"x",)"
            R"("connection_timeout_seconds":29})");

  // An explicit null means the same as a missing key. A time-out of 0 is kept as read and not
  // replaced by the default 180.
  config = parse_config(R"({"vpn_service":null,"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"",)"
                        R"("connection_timeout_seconds":0})");
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_FALSE(config->vpn_service);
  EXPECT_EQ(config->connection_timeout_seconds, 0u);
}

// An array holds the values in declared order without keys, so all five places must be filled, and
// an absent service needs its null.
TEST(ConfigJson, ReadsTheArrayForm) {
  Result<Config> config = parse_config(R"([null, ["vpn.corp.lan"], [], "10.0.0.1", 60])");
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->vpn_hosts, std::vector<std::string>{"vpn.corp.lan"});
  EXPECT_EQ(config->connection_timeout_seconds, 60u);
  // The same form with a string in the first place, to show that it lands in vpn_service.
  config = parse_config(R"(["Corp", [], [], "10.0.0.1", 60])");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->vpn_service, "Corp");
}

// The column is where the reader stood when it gave up. In the first case that is the closing
// brace, character 66, since only there is it certain that the field is missing; vpn_service is
// absent too but is optional. The repeated key is reported at column 27, its closing quote: 16
// characters come before it and the quoted name has 11. A new line starts the columns again, and
// empty input stands at column 0.
TEST(ConfigJson, ReaderFailuresCarryTheReadersText) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1"})",
       "missing field `connection_timeout_seconds` at line 1 column 66"},
      {R"({"vpn_hosts":[],"corporate_resources":[],"connection_timeout_seconds":30})",
       "missing field `dns_resolver` at line 1 column 73"},
      {R"({"comment":"x","vpn_hosts":[]})",
       "unknown field `comment`, expected one of `vpn_service`, `vpn_hosts`, `corporate_resources`, "
       "`dns_resolver`, `connection_timeout_seconds` at line 1 column 10"},
      {R"({"VPN_hosts":[]})",
       "unknown field `VPN_hosts`, expected one of `vpn_service`, `vpn_hosts`, `corporate_resources`, "
       "`dns_resolver`, `connection_timeout_seconds` at line 1 column 12"},
      {R"({"vpn_hosts":[],"vpn_hosts":[]})", "duplicate field `vpn_hosts` at line 1 column 27"},
      {R"([null, [], [], "1.1.1.1"])", "invalid length 4, expected struct Config with 5 elements at line 1 column 25"},
      {R"([null, [], [], "1.1.1.1", 30, 1])", "trailing characters at line 1 column 31"},
      {"5", "invalid type: integer `5`, expected struct Config at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Config at line 1 column 3"},
      {R"({"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1","connection_timeout_seconds":180.0})",
       "invalid type: floating point `180.0`, expected u64 at line 1 column 100"},
      {R"({"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1","connection_timeout_seconds":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 97"},
      {R"({"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1","connection_timeout_seconds":"180"})",
       "invalid type: string \"180\", expected u64 at line 1 column 100"},
      {R"({"vpn_hosts":[null],"corporate_resources":[],"dns_resolver":"1.1.1.1","connection_timeout_seconds":30})",
       "invalid type: null, expected a string at line 1 column 18"},
      {R"({"vpn_hosts":[],"corporate_resources":[],"dns_resolver":null,"connection_timeout_seconds":30})",
       "invalid type: null, expected a string at line 1 column 60"},
      {"[null,[],[],\"1.1.1.1\",30]\nx", "trailing characters at line 2 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // The input is printed on failure, as the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// A parsed Value no longer knows its place in the text, so the same missing field is reported
// without line and column.
TEST(ConfigJson, ValueReaderReportsNoPosition) {
  Result<json::Value> value = json::parse(R"({"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1"})");
  ASSERT_TRUE(value);
  Result<Config> config = parse_config_value(*value);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().chain(), "missing field `connection_timeout_seconds`");
  // The value reader must also give the same Config as the text readers do for the golden file.
  value = json::parse(read_testdata("config_full.compact.json"));
  ASSERT_TRUE(value);
  EXPECT_EQ(parse_config_value(*value), full_config());
}

// Each change starts again from a copy of a, so every inequality comes from one field alone.
TEST(ConfigJson, EqualityIsFieldByField) {
  Config a = full_config();
  Config b = a;
  EXPECT_EQ(a, b);
  b.vpn_hosts[1] = "vpn2.corp.lan";  // case matters
  EXPECT_NE(a, b);
  b = a;
  // The same hosts in another order make a different Config.
  std::swap(b.vpn_hosts[0], b.vpn_hosts[1]);
  EXPECT_NE(a, b);
  b = a;
  b.vpn_service.reset();
  EXPECT_NE(a, b);
  // An empty name is not the same as no name, although neither names a connection.
  b.vpn_service = "";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace brivel::config
