/*
 * Reads the update manifest and picks out the release for one target, stopping with a specific
 * message at the first part that is missing or malformed. The signature leaves here decoded but
 * not verified; that is left to the minisign functions.
 */
#include "updates/manifest.h"

#include <fmt/core.h>

#include "core/json.h"
#include "core/text.h"
#include "updates/minisign.h"
#include "updates/semantic_version.h"

namespace brivel::updates {
namespace {

// Limits the base64 text before it is decoded; 4096 characters give at most 3072 bytes.
constexpr std::size_t kMaxSignatureSize = 4096;

// The answer points into the parsed document and must not outlive it, which is why parse_manifest
// copies the strings into the Release.
const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value == nullptr ? nullptr : value->as_string();
}

}  // namespace

// Chosen when the program is compiled, by the architecture it is built for.
std::string_view platform_target() {
#if defined(__aarch64__)
  return "darwin-aarch64";
#else
  return "darwin-x86_64";
#endif
}

Result<Release> parse_manifest(std::string_view text, std::string_view target) {
  Result<json::Value> document = json::parse(text);
  if (!document) return fail(document.error().context("Некорректный манифест обновлений"));
  if (!document->is_object()) return fail("Некорректный манифест обновлений: ожидался объект");
  const std::string* version = string_member(*document, "version");
  if (version == nullptr) return fail("В манифесте обновлений нет версии");
  std::string_view bare = *version;
  // "v0.2.45" becomes "0.2.45"; the error below still quotes the version as the manifest wrote it.
  if (bare.starts_with('v')) bare.remove_prefix(1);
  if (!parse_semantic_version(bare)) {
    return fail(fmt::format("Некорректная версия в манифесте обновлений: {}", text::decode_lossy(*version)));
  }
  const json::Value* platforms = document->find("platforms");
  const json::Value* build = platforms == nullptr ? nullptr : platforms->find(target);
  if (build == nullptr || !build->is_object()) {
    return fail(fmt::format("В манифесте обновлений нет сборки для {}", target));
  }
  const std::string* url = string_member(*build, "url");
  const std::string* signature = string_member(*build, "signature");
  // Only a missing or empty address is refused here; HttpsClient::get checks that it is HTTPS.
  if (url == nullptr || url->empty()) return fail("В манифесте обновлений нет адреса архива");
  if (signature == nullptr || signature->size() > kMaxSignatureSize) {
    return fail("В манифесте обновлений нет подписи архива");
  }
  std::optional<std::string> signature_file = decode_base64(*signature);
  if (!signature_file || !text::is_valid_utf8(*signature_file)) return fail("Некорректная подпись обновления");
  return Release{std::string(bare), *url, std::move(*signature_file)};
}

}  // namespace brivel::updates
