/*
 * Answers page requests from the embedded table. serve_page finds the entry, unpacks it anew for
 * each request, sets the media type and, for HTML, adds the policy. make_app_context binds that to
 * one shell's script hashes, leaving the path and the nonces to come with each call.
 */
#include "desktop/page/embedded_page.h"

#include <brotli/decode.h>

#include <algorithm>

#include "core/product.h"

namespace brivel::desktop {

namespace {
// No file of the page comes near this; a bigger claim means a broken table.
constexpr std::size_t kMaxAssetSize = 64 * 1024 * 1024;
}  // namespace

const EmbeddedAsset* find_asset(std::string_view request_path) {
  // Without a query or fragment the search gives npos and the whole path is kept;
  // "/index.html?x=1#/profiles" becomes "/index.html".
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  if (request_path.empty() || request_path == "/") request_path = "/index.html";
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (asset.path == request_path) return &asset;
  }
  return nullptr;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  // Checked before the buffer is allocated, since the recorded size decides how much memory is
  // taken.
  if (asset.size > kMaxAssetSize) return fail("Встроенный файл страницы слишком велик: " + std::string(asset.path));
  std::string out(asset.size, '\0');
  // Holds the buffer's capacity on the way in and the number of bytes written on the way out.
  std::size_t size = out.size();
  BrotliDecoderResult result = BrotliDecoderDecompress(
      asset.brotli.size(), asset.brotli.data(), &size, reinterpret_cast<uint8_t*>(out.data()));
  // A clean decode that comes out short is an error too; otherwise the answer would end in
  // leftover zero bytes.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
    return fail("Не удалось распаковать встроенный файл страницы " + std::string(asset.path));
  }
  return out;
}

std::string_view media_type(std::string_view path) {
  static constexpr struct {
    std::string_view extension;
    std::string_view type;
  } kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},     {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".ico", "image/x-icon"}, {".json", "application/json"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"},   {".txt", "text/plain"},
  };
  // The order of the rows does not matter: the dot is part of each match, so "/a.mjs" does not end
  // with ".js", nor "/f.woff2" with ".woff".
  for (const auto& entry : kTypes) {
    if (path.ends_with(entry.extension)) return entry.type;
  }
  return "application/octet-stream";
}

std::string content_security_policy(std::span<const std::string> script_hashes, std::span<const std::string> nonces) {
  std::string policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: data:; connect-src ";
  policy += kCommandChannelSources;
  policy += "; script-src 'self'";
  // Hashes and nonces extend script-src, so that directive has to be the last one in the string.
  for (const std::string& hash : script_hashes) policy += " " + hash;
  for (const std::string& nonce : nonces) policy += " 'nonce-" + nonce + "'";
  return policy;
}

PageResponse serve_page(std::string_view request_path, std::span<const std::string> script_hashes,
                        std::span<const std::string> nonces) {
  PageResponse response;
  const EmbeddedAsset* asset = find_asset(request_path);
  // The empty failure only fills the variable when there is no asset; its text is never read.
  Result<std::string> body = asset ? decompress_asset(*asset) : fail("");
  if (!asset || !body) {
    // An unknown path gives 404, while an entry that cannot be unpacked gives 500 with the reason
    // as its text.
    response.status = asset ? 500 : 404;
    response.media_type = "text/plain";
    response.body = asset ? body.error().display() : "Not found";
    return response;
  }
  response.media_type = media_type(asset->path);
  response.body = std::move(*body);
  if (response.media_type == "text/html") response.content_security_policy = content_security_policy(script_hashes, nonces);
  return response;
}

AppContext make_app_context(std::vector<std::string> script_hashes) {
  AppContext context;
  context.product_name = std::string(kProductName);
  context.version = std::string(kVersion);
  context.identifier = "local.pathmere.app";
  // The context takes its copy first, because the next statement moves the hashes into the
  // closure, which owns them for as long as it can be called.
  context.script_hashes = script_hashes;
  context.serve = [hashes = std::move(script_hashes)](std::string_view path, std::span<const std::string> nonces) {
    return serve_page(path, hashes, nonces);
  };
  return context;
}

}  // namespace brivel::desktop
