#pragma once
// The application updater: fetches the update manifest, chooses the release for this Mac when it is
// newer than the running version, downloads its archive and verifies its minisign signature (the
// signed version must be the manifest's), and replaces the installed application bundle with the
// archive's. The update code uses it through UpdaterFacility so its threads can be tested against
// a stand-in; Updater is the real one. Not shared: each check or install builds its own.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "updates/https_client.h"
#include "updates/manifest.h"
#include "updates/minisign.h"

namespace brivel::updates {

// The update plug-in's settings of the embedded application configuration.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // HTTPS addresses of the manifest, tried in order
  std::string pubkey;                  // base64 of a minisign public-key file (152 characters)
  bool require_signed_version = true;  // the trusted comment must state the release's version
};

inline constexpr std::string_view kExecutableName = "pathmere";

struct UpdaterOptions {
  std::string running_version;
  std::chrono::milliseconds request_time_limit = std::chrono::seconds(180);
  std::size_t max_manifest_bytes = 1024 * 1024;
  std::size_t max_archive_bytes = 512 * 1024 * 1024;
  // The running executable as a path of the Mac (empty outside it); its bundle is the one an
  // installation replaces.
  std::function<Result<std::filesystem::path>()> executable_path;
};

class UpdaterFacility {
 public:
  virtual ~UpdaterFacility() = default;
  // The newest release when it is newer than the running version; nothing otherwise.
  virtual Result<std::optional<Release>> check() = 0;
  // The archive's bytes once its signature has verified.
  virtual Result<std::string> download(const Release& release) = 0;
  // Verifies the bytes again and replaces the installed bundle with the archive's.
  virtual Result<void> install(const Release& release, std::string_view archive) = 0;
};

class Updater final : public UpdaterFacility {
 public:
  // Fails when an endpoint is not HTTPS, there is none, or the key or a version cannot be read.
  static Result<std::unique_ptr<Updater>> build(const UpdaterSettings& settings, UpdaterOptions options);

  Result<std::optional<Release>> check() override;
  Result<std::string> download(const Release& release) override;
  Result<void> install(const Release& release, std::string_view archive) override;

 private:
  Updater(UpdaterSettings settings, UpdaterOptions options, MinisignPublicKey key)
      : settings_(std::move(settings)), options_(std::move(options)), key_(key), client_(options_.request_time_limit) {}
  Result<void> verify(const Release& release, std::string_view archive) const;

  UpdaterSettings settings_;
  UpdaterOptions options_;
  MinisignPublicKey key_;
  HttpsClient client_;
};

// Whether `executable` is ".../<name>.app/Contents/MacOS/pathmere", compared component by component.
bool is_bundle_executable(const std::filesystem::path& executable);

// Removes what an interrupted installation left beside the bundle of `executable`: folders named
// ".tmp" and six letters or digits that hold nothing but a staged or swapped-out "bundle". Only while
// this instance holds "app.lock" (no other installation runs); nothing for an executable outside a
// bundle.
Result<void> sweep_interrupted_installs(const std::filesystem::path& executable);

}  // namespace brivel::updates
