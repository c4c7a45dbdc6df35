/*
 * Decodes minisign keys and signature files and checks a message against them with libsodium. The
 * parsers check line counts, prefixes and decoded sizes before they copy bytes into fixed arrays,
 * so verify_minisign can rely on their shape. It hands back the trusted comment only once both
 * signatures hold, and that returned text is what signed_version should be given. Base64 decoding
 * and verification start libsodium on first use.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace brivel::updates {
namespace {

// The space at the end belongs to the prefix; what follows kTrusted is exactly the text the global
// signature covers.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // sodium_init answers 0 on the first start, 1 when it was already started and -1 on failure, so
  // 1 counts as ready too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines split on "\n", a trailing "\r" dropped from each, as minisign writes and reads them.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them. A final newline adds no empty last line,
  // so "a\r\nb\n" gives "a" and "b", but an empty line in the middle is kept and counts.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // Room for the longest possible result: 56 characters get 45 bytes and decode to at most 42. The
  // string is cut to the real length afterwards.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // With no characters to ignore, even a line break ends the decoding. Because an end pointer is
  // passed, libsodium reports where it stopped instead of failing, so the comparison with the end
  // of the text is what refuses trailing characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  // The length libsodium gives includes a NUL: 3 bytes need 5 places and leave 4 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<MinisignPublicKey> parse_public_key_line(std::string_view line) {
  std::optional<std::string> raw = decode_base64(line);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key; the size check keeps the copies below
  // within the data.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return fail("Некорректный открытый ключ обновлений");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignPublicKey> parse_public_key_setting(std::string_view base64_file) {
  std::optional<std::string> file = decode_base64(base64_file);
  if (!file) return fail("Некорректный открытый ключ обновлений");
  const std::vector<std::string_view> lines = lines_of(*file);
  // The setting is base64 twice over: the outer layer gives the file, whose second line is base64
  // again.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return fail("Некорректный открытый ключ обновлений");
  return parse_public_key_line(lines[1]);
}

Result<MinisignSignature> parse_signature_file(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail("Некорректная подпись обновления");
  }
  std::optional<std::string> main = decode_base64(lines[1]);
  std::optional<std::string> global = decode_base64(lines[3]);
  // The main line is 2 bytes of algorithm, 8 of key id and 64 of signature, 74 together; the
  // global line is a bare 64-byte signature.
  if (!main || main->size() != 74 || !global || global->size() != 64) return fail("Некорректная подпись обновления");
  MinisignSignature signature;
  // Either algorithm is taken here; verify_minisign decides which one is accepted.
  signature.algorithm = main->substr(0, 2);
  std::memcpy(signature.key_id.data(), main->data() + 2, 8);
  std::memcpy(signature.signature.data(), main->data() + 10, 64);
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

Result<std::string> verify_minisign(std::string_view message, const MinisignSignature& signature,
                                    const MinisignPublicKey& key) {
  if (!sodium_ready()) return fail("Не удалось запустить проверку подписи");
  if (signature.algorithm == "Ed") return fail("Подпись в устаревшем формате без хеширования не принимается");
  if (signature.algorithm != "ED") return fail("Неизвестный алгоритм подписи");
  // The key id is not secret and proves nothing; comparing it first just gives a clearer message
  // than a failed signature would.
  if (signature.key_id != key.key_id) return fail("Подпись сделана другим ключом");
  // The hash must be the full 64 bytes and unkeyed, as minisign signs it; another length would
  // give a different hash and no signature would match.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                     nullptr, 0);
  if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0) {
    return fail("Подпись обновления не совпадает");
  }
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, so a comment cannot be moved to another file's signature.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return fail("Подпись доверенного комментария не совпадает");
  }
  return signature.trusted_comment;
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  std::optional<std::string> version;
  // Takes one tab-separated field per round; the last has no tab after it and ends the loop. A
  // second version field gives nothing, so an ambiguous comment never yields a choice between two
  // versions.
  for (;;) {
    const std::size_t tab = trusted_comment.find('\t');
    const std::string_view field = trusted_comment.substr(0, tab);
    // The prefix must open the field, so "file:version:1.0.0" does not count. It is 8 characters
    // long, hence the substr(8).
    if (field.starts_with("version:")) {
      if (version) return std::nullopt;
      version = std::string(field.substr(8));
    }
    if (tab == std::string_view::npos) break;
    trusted_comment.remove_prefix(tab + 1);
  }
  return version;
}

}  // namespace brivel::updates
