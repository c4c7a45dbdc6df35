#pragma once
// The built front end, embedded in the program Brotli-compressed (the build writes the table from
// the front-end build's listing), and how the shells serve it: decompressed on request, the media
// type by extension, and on every HTML answer the content-security policy with the shell's script
// hashes and per-load nonces. Immutable data; any thread.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "desktop/shell/shell.h"

namespace brivel::desktop {

struct EmbeddedAsset {
  std::string_view path;                 // from the site root: "/index.html", "/assets/index-….js"
  std::span<const unsigned char> brotli;  // the file's bytes, compressed
  std::size_t size;                      // the file's size
};

// Every file of the built page, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// The entry for a request path ("" and "/" are the page itself; a query or fragment is ignored).
const EmbeddedAsset* find_asset(std::string_view request_path);
Result<std::string> decompress_asset(const EmbeddedAsset& asset);
std::string_view media_type(std::string_view path);

// connect-src: only the shell's own channel. The loopback host answers commands on the page's own
// origin; the GTK page sends them through a script message handler and connects to nothing.
inline constexpr std::string_view kCommandChannelSources = "'self'";

// The policy: default-src, style-src, img-src, connect-src, script-src in this order; each hash
// ("'sha256-…'") and each nonce (written as "'nonce-…'") is added to script-src.
std::string content_security_policy(std::span<const std::string> script_hashes, std::span<const std::string> nonces);

PageResponse serve_page(std::string_view request_path, std::span<const std::string> script_hashes,
                        std::span<const std::string> nonces);

// The application context the shells are built from: identity and the embedded page.
// `script_hashes`: the policy sources of the shell's own injected scripts.
AppContext make_app_context(std::vector<std::string> script_hashes);

}  // namespace brivel::desktop
