#pragma once
// The update manifest ("latest.json") and the release it offers this Mac:
//   {"version": "0.2.45", "notes": "...", "pub_date": "...",
//    "platforms": {"darwin-aarch64": {"url": "https://.../Brivel.app.tar.gz", "signature": "<base64>"}}}
// "signature" is the base64 of the archive's minisign signature file. A version may carry one
// leading "v", which is dropped. Plain values; any thread.
#include <string>
#include <string_view>

#include "core/error.h"

namespace brivel::updates {

struct Release {
  std::string version;    // semantic version, without a leading "v"
  std::string url;        // where the archive lies
  std::string signature;  // the signature file's text

  bool operator==(const Release&) const = default;
};

// The manifest's key for this Mac: "darwin-aarch64" or "darwin-x86_64".
std::string_view platform_target();

Result<Release> parse_manifest(std::string_view text, std::string_view target);

}  // namespace brivel::updates
