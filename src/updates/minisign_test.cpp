/*
 * Tests the minisign code from three sides: signatures made by TestSigner and then damaged one
 * part at a time, small tables for the comment and key formats, and exchanges with the real
 * minisign program. The last of these guards against our signer and verifier sharing the same
 * mistake. Exact error texts are compared where it matters which check refused the input.
 */
#include "updates/minisign.h"

#include <fstream>

#include <gtest/gtest.h>

#include "updates/update_test_support.h"

namespace brivel::updates {
namespace {

using testing::TestSigner;

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Goes from the texts to the verdict through both parsers, passing their errors on unchanged so
// that a case can name the message of whichever step fails.
Result<std::string> verify_text(std::string_view data, const std::string& signature_file, const TestSigner& signer) {
  Result<MinisignSignature> signature = parse_signature_file(signature_file);
  if (!signature) return fail(signature.error());
  Result<MinisignPublicKey> key = parse_public_key_setting(signer.pubkey_setting());
  if (!key) return fail(key.error());
  return verify_minisign(data, *signature, *key);
}

TEST(Minisign, VerifiesAndRefusesEachTamperedPart) {
  const TestSigner signer, other;
  const std::string data = "archive bytes";
  const std::string comment = testing::release_comment("0.2.45");
  // The undamaged signature has to pass first; otherwise the refusals below would prove nothing.
  ASSERT_EQ(verify_text(data, signer.sign(data, comment), signer), comment);

  std::string flipped = data;
  // Changes one bit, turning "archive" into "arciive" at the same length, so only the hash can
  // reveal it.
  flipped[3] ^= 1;
  std::string other_comment = signer.sign(data, comment);
  // The 14 characters are replaced by 14 others and both signature lines stay as they were. The
  // archive's signature therefore still holds and the global one has to catch the edit.
  other_comment.replace(other_comment.find("version:0.2.45"), 14, "version:0.2.99");
  // Each case is damaged in one place, and its message shows which check stopped it. The
  // three-line file fails on its line count before its short base64 is looked at.
  const struct { const char* name; std::string data, signature, error; } cases[] = {
      {"flipped byte", flipped, signer.sign(data, comment), "Подпись обновления не совпадает"},
      {"other key", data, other.sign(data, comment), "Подпись сделана другим ключом"},
      {"legacy Ed", data, signer.sign(data, comment, {.legacy = true, .key_id = std::nullopt}),
       "Подпись в устаревшем формате без хеширования не принимается"},
      {"trusted comment edited", data, other_comment, "Подпись доверенного комментария не совпадает"},
      {"three lines", data, "untrusted comment: x\nAAAA\ntrusted comment: y\n", "Некорректная подпись обновления"},
  };
  for (const auto& c : cases) {
    Result<std::string> verified = verify_text(c.data, c.signature, signer);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().chain(), c.error) << c.name;
  }
}

// The key id is copied from our key, so the id comparison passes and the refusal must come from
// the signature itself.
TEST(Minisign, SignatureUnderAnotherKeyWithOurIdFailsOnTheSignature) {
  const TestSigner signer, other;
  Result<MinisignPublicKey> ours = parse_public_key_setting(signer.pubkey_setting());
  ASSERT_TRUE(ours);
  Result<MinisignSignature> signature = parse_signature_file(other.sign("x", "c", {false, ours->key_id}));
  ASSERT_TRUE(signature);
  EXPECT_EQ(verify_minisign("x", *signature, *ours).error().display(), "Подпись обновления не совпадает");
}

TEST(Minisign, ReadsTheVersionFieldOfTheTrustedComment) {
  // The fourth comment has a space where a tab belongs, so it is one field that starts with
  // "timestamp:". The fifth names two versions and so gives none, and in the last "version:" does
  // not open the field.
  const struct { std::string_view comment; std::optional<std::string> version; } cases[] = {
      {"timestamp:1\tfile:a.tar.gz\tversion:0.2.45", "0.2.45"},
      {"version:1.0.0", "1.0.0"},
      {"timestamp:1\tfile:a.tar.gz", std::nullopt},
      {"timestamp:1 version:0.2.45", std::nullopt},
      {"version:1.0.0\tversion:2.0.0", std::nullopt},
      {"file:version:1.0.0", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(signed_version(c.comment), c.version) << c.comment;
}

TEST(Minisign, PublicKeySettingMustBeAWholeKeyFile) {
  const TestSigner signer;
  // 152 characters of base64 hold 112 to 114 bytes; the key line takes 56 of them, as 42 bytes
  // encode to 56 characters.
  EXPECT_EQ(signer.pubkey_setting().size(), 152u);
  const std::string line = signer.public_key_file().substr(signer.public_key_file().find('\n') + 1);
  // Beyond the empty text, the cases are a key line without its comment line, an extra padding
  // sign, a cut beginning and a stray first character. Cutting 4 characters removes 3 bytes and
  // leaves valid base64, but the file then starts with "rusted comment: " and fails on the prefix.
  for (const std::string& bad : {std::string(""), encode_base64(line), signer.pubkey_setting() + "=",
                                 signer.pubkey_setting().substr(4), std::string("!") + signer.pubkey_setting()}) {
    EXPECT_FALSE(parse_public_key_setting(bad)) << bad;
  }
}

// Both directions against Debian's minisign program.
TEST(Minisign, InteroperatesWithTheMinisignProgram) {
  testing::TempFolder dir;
  const std::filesystem::path d = dir.path();
  // The unnamed stream closes at the end of the statement, so the bytes are on disk before a shell
  // command reads them.
  std::ofstream(d / "release.tar.gz", std::ios::binary) << "release archive bytes\n";
  const std::string q = testing::shell_quote(d.string());

  // minisign signs, we verify.
  testing::ShellRun made = testing::run_shell(
      "cd " + q + " && minisign -G -W -p key.pub -s key.sec && minisign -S -s key.sec -m release.tar.gz -t " +
      testing::shell_quote(testing::release_comment("0.2.45")));
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string key_file = read_text(d / "key.pub");
  // key.pub is a plain key file, so it is encoded once more to take the form of the updater's
  // setting.
  Result<MinisignPublicKey> key = parse_public_key_setting(encode_base64(key_file));
  ASSERT_TRUE(key) << key.error().chain();
  Result<MinisignSignature> signature = parse_signature_file(read_text(d / "release.tar.gz.minisig"));
  ASSERT_TRUE(signature) << signature.error().chain();
  Result<std::string> comment = verify_minisign(read_text(d / "release.tar.gz"), *signature, *key);
  ASSERT_TRUE(comment) << comment.error().chain();
  EXPECT_EQ(signed_version(*comment), "0.2.45");
  EXPECT_FALSE(verify_minisign("release archive bytes!\n", *signature, *key));

  // minisign's legacy form is refused.
  made = testing::run_shell("cd " + q + " && minisign -S -l -s key.sec -m release.tar.gz -x legacy.minisig");
  ASSERT_EQ(made.status, 0) << made.output;
  Result<MinisignSignature> legacy = parse_signature_file(read_text(d / "legacy.minisig"));
  // Parsing the legacy file must succeed, which shows that verify_minisign is what refuses it and
  // not a format error.
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->algorithm, "Ed");
  EXPECT_FALSE(verify_minisign(read_text(d / "release.tar.gz"), *legacy, *key));

  // We sign, minisign verifies (and sees our trusted comment).
  const TestSigner signer;
  std::ofstream(d / "ours.pub") << signer.public_key_file();
  std::ofstream(d / "ours.minisig") << signer.sign(read_text(d / "release.tar.gz"), testing::release_comment("0.3.0"));
  testing::ShellRun checked =
      testing::run_shell("cd " + q + " && minisign -V -p ours.pub -m release.tar.gz -x ours.minisig");
  EXPECT_EQ(checked.status, 0) << checked.output;
  // minisign prints the trusted comment once it has verified it, so finding the version shows that
  // our global signature was accepted.
  EXPECT_NE(checked.output.find("version:0.3.0"), std::string::npos) << checked.output;
  // One byte more and minisign must refuse, which shows that the success above depended on the
  // archive's content.
  std::ofstream(d / "release.tar.gz", std::ios::app) << "x";
  EXPECT_NE(testing::run_shell("cd " + q + " && minisign -V -p ours.pub -m release.tar.gz -x ours.minisig").status, 0);
}

}  // namespace
}  // namespace brivel::updates
