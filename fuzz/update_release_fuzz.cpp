// libFuzzer target for what a release brings from its server: the manifest, the signature file and
// the archive. Input: a mode byte, then the text or bytes. Mode 0: the manifest (an accepted one
// names a semantic version and an HTTPS-or-other non-empty address). Mode 1: the signature file,
// checked against a fixed key (a random file never verifies). Mode 2: the archive unpacked into a
// fresh folder, which nothing may leave: a sibling folder stays empty.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/staging_tree.h"
#include "updates/bundle_archive.h"
#include "updates/manifest.h"
#include "updates/minisign.h"
#include "updates/semantic_version.h"

using namespace brivel;
using brivel::fuzz::check;

namespace {

namespace fs = std::filesystem;

void unpack(std::string_view archive) {
  std::string pattern = (fs::temp_directory_path() / "brivel-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return;
  const fs::path base = pattern;
  fs::create_directory(base / "stage");
  fs::create_directory(base / "beside");
  if (Result<platform::StagingTree> tree = platform::StagingTree::open(base / "stage")) {
    updates::ArchiveLimits limits;
    limits.max_entries = 256;
    limits.max_unpacked_bytes = 1 << 20;
    (void)updates::unpack_bundle_archive(archive, *tree, "bundle", limits);
  }
  check(fs::is_empty(base / "beside"));
  std::error_code ignored;
  fs::remove_all(base, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (Result<updates::Release> release = updates::parse_manifest(input, updates::platform_target())) {
        check(updates::parse_semantic_version(release->version).has_value());
        check(!release->url.empty());
      }
      break;
    case 1:
      if (Result<updates::MinisignSignature> signature = updates::parse_signature_file(input)) {
        updates::MinisignPublicKey key;
        key.key_id = signature->key_id;
        check(!updates::verify_minisign(input, *signature, key));
      }
      break;
    default:
      unpack(input);
      break;
  }
  return 0;
}
