#include "operation/helper_side.h"

#include <gtest/gtest.h>

namespace brivel::operation {
namespace {

std::string outcome(const Result<uid_t>& uid) { return uid ? std::to_string(*uid) : uid.error().chain(); }

TEST(ParseUidWord, DecimalThirtyTwoBitsWithAnOptionalPlus) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"501", "501"},
      {"+501", "501"},
      {"0", "0"},
      {"4294967295", "4294967295"},
      {"4294967296", "number too large to fit in target type"},
      {"99999999999999999999999", "number too large to fit in target type"},
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"-501", "invalid digit found in string"},
      {"++501", "invalid digit found in string"},
      {" 501", "invalid digit found in string"},
      {"501 ", "invalid digit found in string"},
      {"0x1F5", "invalid digit found in string"},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(outcome(parse_uid_word(word)), expected) << word;
  EXPECT_EQ(outcome(parse_ordinary_uid("500")), "Нужна обычная учётная запись macOS");
  EXPECT_EQ(outcome(parse_ordinary_uid("+501")), "501");
}

TEST(RequireProfile, MissingUnknownInvalidAndGood) {
  const std::string good =
      R"({"vpn_service":null,"vpn_hosts":["vpn.example.com"],"corporate_resources":[],"dns_resolver":"1.1.1.1","connection_timeout_seconds":60})";
  const std::string no_hosts =
      R"({"vpn_service":null,"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1","connection_timeout_seconds":60})";
  const auto text = [](const Result<config::Config>& profile) {
    return profile ? std::string("ok") : profile.error().chain();
  };
  EXPECT_EQ(text(require_profile({501, std::nullopt})), "Нет профиля");
  EXPECT_EQ(text(require_switch_profile({501, std::nullopt})), "Нет профиля");
  EXPECT_EQ(text(require_profile({501, good})), "ok");
  EXPECT_EQ(text(require_switch_profile({501, good})), "ok");
  EXPECT_EQ(text(require_profile({501, no_hosts})), "ok");
  EXPECT_NE(text(require_switch_profile({501, no_hosts})), "ok");
  EXPECT_EQ(text(require_profile({501, R"({"vpn_hosts":[],"extra":1})"})).rfind("unknown field `extra`", 0), 0u)
      << text(require_profile({501, R"({"vpn_hosts":[],"extra":1})"}));
  EXPECT_EQ(require_profile({501, good})->connection_timeout_seconds, 60u);
}

}  // namespace
}  // namespace brivel::operation
