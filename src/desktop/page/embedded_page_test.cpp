/*
 * Compares the embedded table with the build's output directory, then checks the served answers:
 * status, media type, policy and body. Hashes and nonces are made-up values, as they only have to
 * appear in the policy text unchanged and in order. The lookup, the serving function and the
 * application context are each exercised.
 */
#include "desktop/page/embedded_page.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace brivel::desktop {
namespace {

std::string read_dist(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(EmbeddedPage, HoldsExactlyTheBuiltFilesAndEachDecompressesToItsBytes) {
  // The directory is set by the build and must hold the same front-end output the table was made
  // from.
  const std::filesystem::path dist = BRIVEL_PAGE_DIST;
  std::vector<std::string> built;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    // Gives the path the table's form: relative to the root, with forward slashes and a leading
    // one.
    if (entry.is_regular_file()) built.push_back("/" + entry.path().lexically_relative(dist).generic_string());
  }
  // Directory iteration has no fixed order, while the table is sorted by path. Comparing whole
  // lists catches missing, extra and misplaced entries alike.
  std::sort(built.begin(), built.end());
  std::vector<std::string> embedded;
  for (const EmbeddedAsset& asset : embedded_assets()) embedded.emplace_back(asset.path);
  EXPECT_EQ(embedded, built);

  std::size_t stored = 0;
  std::size_t served = 0;
  for (const EmbeddedAsset& asset : embedded_assets()) {
    Result<std::string> bytes = decompress_asset(asset);
    ASSERT_TRUE(bytes) << asset.path;
    // The leading slash is cut because joining an absolute path would replace dist. EXPECT_TRUE
    // keeps the file's bytes out of a failure message.
    EXPECT_TRUE(*bytes == read_dist(dist / std::string(asset.path.substr(1)))) << asset.path;
    stored += asset.brotli.size();
    served += bytes->size();
  }
  // The compressed files together must take less than half of their unpacked size.
  EXPECT_LT(stored * 2, served);  // kept compressed
}

TEST(EmbeddedPage, ThePageAndItsModulesAreServedWithTheirTypes) {
  std::vector<std::string> hashes{"'sha256-AAAA'", "'sha256-BBBB'"};
  std::vector<std::string> nonces{"n1", "n2"};
  PageResponse page = serve_page("/index.html", hashes, nonces);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.media_type, "text/html");
  EXPECT_EQ(page.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: data:; "
            "connect-src 'self'; "
            "script-src 'self' 'sha256-AAAA' 'sha256-BBBB' 'nonce-n1' 'nonce-n2'");
  EXPECT_NE(page.body.find("<div id=\"app\""), std::string::npos);
  // The root path and a path with a query and fragment lead to the same entry as "/index.html".
  EXPECT_EQ(serve_page("/", hashes, nonces).body, page.body);
  EXPECT_EQ(serve_page("/index.html?x=1#/profiles", hashes, nonces).body, page.body);

  bool script = false;
  bool style = false;
  for (const EmbeddedAsset& asset : embedded_assets()) {
    PageResponse answer = serve_page(asset.path, hashes, nonces);
    EXPECT_EQ(answer.status, 200) << asset.path;
    EXPECT_EQ(answer.media_type, media_type(asset.path));
    // The policy goes with HTML answers and is absent from all others.
    EXPECT_EQ(answer.content_security_policy.has_value(), asset.path.ends_with(".html")) << asset.path;
    if (asset.path.ends_with(".js")) {
      script = true;
      EXPECT_EQ(answer.media_type, "text/javascript");
    }
    if (asset.path.ends_with(".css")) {
      style = true;
      EXPECT_EQ(answer.media_type, "text/css");
      // Each stylesheet must be named in the page, so a stale file left in the build would show up
      // here.
      EXPECT_NE(page.body.find(std::string(asset.path)), std::string::npos) << "the page links " << asset.path;
    }
  }
  // Guards against a table with no script or no stylesheet, for which the checks inside the loop
  // would never run.
  EXPECT_TRUE(script && style);
  EXPECT_EQ(media_type("/brivel.svg"), "image/svg+xml");
  EXPECT_EQ(media_type("/x.bin"), "application/octet-stream");
}

// Lookup is an exact comparison: ".." is not resolved, case counts, the leading slash is required,
// and a directory is not an entry. The 404 answer is plain text, so it has no policy.
TEST(EmbeddedPage, AnythingElseIsNotFound) {
  for (std::string_view path : {"/missing.js", "/../index.html", "index.html", "/INDEX.HTML", "/assets/"}) {
    PageResponse answer = serve_page(path, {}, {});
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_FALSE(answer.content_security_policy) << path;
  }
}

TEST(EmbeddedPage, AContextServesThePageWithItsShellsHashes) {
  AppContext context = make_app_context({"'sha256-CCCC'"});
  EXPECT_EQ(context.product_name, "Brivel");
  EXPECT_EQ(context.identifier, "local.pathmere.app");
  std::vector<std::string> nonces{"abc"};
  // Only the nonce is passed here; the hash in the policy comes from the context's own closure.
  PageResponse page = context.serve("/index.html", nonces);
  ASSERT_TRUE(page.content_security_policy);
  EXPECT_TRUE(page.content_security_policy->ends_with("script-src 'self' 'sha256-CCCC' 'nonce-abc'"));
}

}  // namespace
}  // namespace brivel::desktop
