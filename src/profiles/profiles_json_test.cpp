/*
 * Pins the exact JSON of profiles: golden files for the pretty and compact forms, the text of the
 * default list, and the reader's error messages with their columns. Values are written, compared
 * as text and read back, so a change to a field's name, order or default shows up here. No test in
 * it applies the validation rules.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "profiles/profiles.h"

namespace brivel::profiles {
namespace {

// A file that cannot be opened is recorded as a failure and read as empty text. EXPECT is used
// because ASSERT cannot stand in a function that returns a value.
std::string read_testdata(std::string_view name) {
  // Run outside ctest the variable may be missing: a clear "file not found" then, not a null path.
  const char* source = std::getenv("BRIVEL_SOURCE_DIR");
  std::filesystem::path path = std::filesystem::path(source ? source : ".") / "src/profiles/testdata" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

// The two profiles differ where the output does: the first leaves resource_checks empty, so its
// key is omitted, while the second fills every field. active is 1 so that a lost index would not
// pass for the default 0.
Profiles sample() {
  config::Config first = config::default_config();
  first.vpn_hosts = {"vpn.corp.lan"};
  config::Config second{"Офис", {"vpn2.corp.lan"}, {"wiki.corp.lan"}, "10.0.0.1", 60};
  return Profiles{1, 1,
                  {{"Основной", first, {}},
                   {"Запасной", second, {"portal.corp.example", "ssh://git.corp.example"}}}};
}

TEST(ProfilesJson, GoldenFormsWriteAndReadBack) {
  std::string pretty = read_testdata("profiles.pretty.json");
  std::string compact = read_testdata("profiles.compact.json");
  EXPECT_EQ(serialize_profiles_pretty(sample()), pretty);
  // The leading "x" shows that serialize_profiles appends to the string and does not replace it.
  std::string out = "x";
  serialize_profiles(sample(), out);
  EXPECT_EQ(out, "x" + compact);
  for (const std::string& text : {pretty, compact}) {
    Result<Profiles> back = parse_profiles(text);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, sample());
  }
}

TEST(ProfilesJson, EmptyResourceChecksAreLeftOutAndReadBackEmpty) {
  NamedProfile profile{"A", config::default_config(), {}};
  std::string out;
  serialize_named_profile(profile, out);
  EXPECT_EQ(out, R"({"name":"A","config":{"vpn_service":null,"vpn_hosts":[],"corporate_resources":[],)"
                 R"("dns_resolver":"1.1.1.1","connection_timeout_seconds":180}})");
  // The keys come in another order than the writer uses, and resource_checks is present but empty.
  // This must equal the profile written without that key.
  Result<json::Value> value = json::parse(R"({"config":)" + config::config_to_pretty(profile.config) +
                                          R"(,"resource_checks":[],"name":"A"})");
  ASSERT_TRUE(value);
  EXPECT_EQ(parse_named_profile_value(*value), profile);
  // A record may also be an array, with fields taken by position. Only resource_checks has a
  // default, and it is last, so it is the one element that may be absent.
  value = json::parse(R"(["A", [null, [], [], "1.1.1.1", 180]])");  // the array may stop after config
  ASSERT_TRUE(value);
  EXPECT_EQ(parse_named_profile_value(*value), profile);
}

// Fixes the two-space indent, the missing resource_checks key and the end of the text right after
// the last brace, without a newline.
TEST(ProfilesJson, DefaultProfilesWrittenPretty) {
  EXPECT_EQ(serialize_profiles_pretty(default_profiles(config::default_config())),
            "{\n"
            "  \"version\": 1,\n"
            "  \"active\": 0,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"name\": \"Основной\",\n"
            "      \"config\": {\n"
            "        \"vpn_service\": null,\n"
            "        \"vpn_hosts\": [],\n"
            "        \"corporate_resources\": [],\n"
            "        \"dns_resolver\": \"1.1.1.1\",\n"
            "        \"connection_timeout_seconds\": 180\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
}

// A column tells where the reader noticed the problem. For `{"version":1,"active":0}` it is 24,
// the closing brace, as a field counts as missing only once the object ends; for the repeated
// `version` it is 22, the closing quote of the second key.
TEST(ProfilesJson, ReaderRefusesUnknownRepeatedAndMissingKeys) {
  const std::string config = R"({"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1",)"
                             R"("connection_timeout_seconds":30})";
  const struct {
    std::string text;
    std::string_view error;
  } cases[] = {
      {R"({"version":1,"active":0})", "missing field `items` at line 1 column 24"},
      {R"({"version":1,"active":0,"items":[],"extra":true})",
       "unknown field `extra`, expected one of `version`, `active`, `items` at line 1 column 42"},
      {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1,"active":0,"items":[{"name":"A"}]})", "missing field `config` at line 1 column 45"},
      {R"({"version":1,"active":0,"items":[{"name":"A","config":)" + config + R"(,"name":"B"}]})",
       "duplicate field `name` at line 1 column 159"},
      {R"({"version":1,"active":0,"items":[["A"]]})",
       "invalid length 1, expected struct NamedProfile with 3 elements at line 1 column 38"},
      {R"([1,0])", "invalid length 2, expected struct Profiles with 3 elements at line 1 column 5"},
      {R"({"version":1,"active":0,"items":{}})", "invalid type: map, expected a sequence at line 1 column 32"},
  };
  for (const auto& c : cases) {
    Result<Profiles> profiles = parse_profiles(c.text);
    ASSERT_FALSE(profiles) << c.text;
    EXPECT_EQ(profiles.error().chain(), c.error) << c.text;
  }
  // Arrays are accepted at each level, for the list, the profile and the config, and a third
  // element in the profile fills resource_checks.
  Result<Profiles> arrays = parse_profiles(R"([1, 0, [["A", [null, [], [], "1.1.1.1", 30], ["x.example"]]]])");
  ASSERT_TRUE(arrays) << arrays.error().chain();
  EXPECT_EQ(arrays->items[0].resource_checks, std::vector<std::string>{"x.example"});
}

}  // namespace
}  // namespace brivel::profiles
