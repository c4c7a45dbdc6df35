/*
 * Turns a signed release manifest into a replaced application bundle. build() refuses unusable
 * settings up front, check() picks a release from the first endpoint that answers, and the caller
 * hands that release to download() and then, with the bytes, to install(). The last two both go
 * through verify(), so installation does not rely on the bytes having stayed unchanged since the
 * download. install() stages the archive in a temporary folder beside the bundle and exchanges the
 * two, and sweep_beside() recognises and removes such folders when an earlier run was cut off.
 */
#include "updates/updater.h"

#include <sys/stat.h>

#include <fmt/core.h>

#include "core/text.h"
#include "platform/files.h"
#include "platform/staging_tree.h"
#include "platform/sysroot_files.h"
#include "platform/system_path.h"
#include "platform/tree_files.h"
#include "updates/bundle_archive.h"
#include "updates/semantic_version.h"

namespace brivel::updates {
namespace {

namespace fs = std::filesystem;

// The staged bundle's name inside the temporary folder.
constexpr std::string_view kStagedBundle = "bundle";

// Whether `folder` is one of our staging folders: a real folder holding at most "bundle".
Result<bool> is_staging_leftover(const fs::path& folder) {
  Result<struct stat> info = platform::status_of_entry(folder);
  if (!info) return fail(info.error());
  if (!S_ISDIR(info->st_mode)) return false;
  Result<std::vector<std::string>> names = platform::folder_names(folder);
  if (!names) return fail(names.error());
  // An empty folder is one cut off before unpacking began. One foreign name, or "bundle" plus
  // another, gives false, and the folder stays.
  return names->empty() || (names->size() == 1 && names->front() == kStagedBundle);
}

// A folder must pass both the name test and the content test to be removed. The first error ends
// the sweep and leaves the remaining names for a later one.
Result<void> sweep_beside(const fs::path& bundle) {
  const fs::path applications = bundle.parent_path();
  Result<std::vector<std::string>> names = platform::folder_names(applications);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    if (!platform::is_temporary_name(name)) continue;
    Result<bool> leftover = is_staging_leftover(applications / name);
    if (!leftover) return fail(leftover.error());
    if (!*leftover) continue;
    if (Result<void> removed = platform::remove_tree(applications / name); !removed) return removed;
  }
  return platform::flush_folder(applications);
}

}  // namespace

Result<void> sweep_interrupted_installs(const fs::path& executable) {
  if (!is_bundle_executable(executable)) return {};
  // The three steps up from "/Applications/Brivel.app/Contents/MacOS/pathmere" give MacOS,
  // Contents and then Brivel.app. The check above must come first, or a shorter path would have an
  // unrelated folder swept.
  return sweep_beside(platform::system_path(executable.parent_path().parent_path().parent_path()));
}

bool is_bundle_executable(const fs::path& executable) {
  std::vector<std::string> parts;
  for (const fs::path& part : executable) parts.push_back(part.string());
  // The iterator yields the root as a component, so
  // "/Applications/Brivel.app/Contents/MacOS/pathmere" has six. At least five means that something
  // precedes the bundle, and it keeps parts[n - 4] in range.
  const std::size_t n = parts.size();
  return n >= 5 && parts[n - 1] == kExecutableName && parts[n - 2] == "MacOS" && parts[n - 3] == "Contents" &&
         has_app_extension(parts[n - 4]);
}

Result<std::unique_ptr<Updater>> Updater::build(const UpdaterSettings& settings, UpdaterOptions options) {
  if (settings.endpoints.empty()) return fail("Не задан адрес манифеста обновлений");
  for (const std::string& endpoint : settings.endpoints) {
    if (!is_https_url(endpoint)) return fail("Адрес манифеста обновлений должен начинаться с https://");
  }
  Result<MinisignPublicKey> key = parse_public_key_setting(settings.pubkey);
  if (!key) return fail(key.error());
  if (!parse_semantic_version(options.running_version)) return fail("Некорректная версия приложения");
  if (!options.executable_path) return fail("Не задан путь приложения");
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Updater>(new Updater(settings, std::move(options), *key));
}

// Only a failed request or a status outside 200–299 moves on to the next endpoint. The first good
// answer is final: an unreadable manifest is an error and an older release means nothing to offer,
// whatever later endpoints hold.
Result<std::optional<Release>> Updater::check() {
  std::optional<Error> last;
  for (const std::string& endpoint : settings_.endpoints) {
    Result<HttpsResponse> response = client_.get(endpoint, "application/json", options_.max_manifest_bytes);
    if (!response) {
      last = response.error();
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      last = Error::message(fmt::format("Сервер обновлений ответил статусом {}", response->status));
      continue;
    }
    Result<Release> release = parse_manifest(response->body, platform_target());
    if (!release) return fail(release.error());
    const std::optional<SemanticVersion> offered = parse_semantic_version(release->version);
    const std::optional<SemanticVersion> running = parse_semantic_version(options_.running_version);
    if (!offered || !running || !(*offered > *running)) return std::optional<Release>();
    return std::optional<Release>(std::move(*release));
  }
  // `last` is set here: build() refuses an empty endpoint list, and a pass through the loop either
  // returns or stores an error.
  return fail(*last);
}

Result<void> Updater::verify(const Release& release, std::string_view archive) const {
  Result<MinisignSignature> signature = parse_signature_file(release.signature);
  if (!signature) return fail(signature.error());
  // The comment is read for a version only after this succeeds. An old archive validly signed for
  // 0.2.40 passes here under a manifest that says 0.2.45, and the comparison below rejects it.
  Result<std::string> comment = verify_minisign(archive, *signature, key_);
  if (!comment) return fail(comment.error());
  if (!settings_.require_signed_version) return {};
  const std::optional<std::string> version = signed_version(*comment);
  if (!version) return fail("Подпись обновления не указывает версию");
  if (*version != release.version) {
    return fail(fmt::format("Подпись выдана для версии {}, а не {}", text::decode_lossy(*version), release.version));
  }
  return {};
}

Result<std::string> Updater::download(const Release& release) {
  Result<HttpsResponse> response = client_.get(release.url, "application/octet-stream", options_.max_archive_bytes);
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299) {
    return fail(fmt::format("Download request failed with status: {}", response->status));
  }
  if (Result<void> verified = verify(release, response->body); !verified) return fail(verified.error());
  return std::move(response->body);
}

Result<void> Updater::install(const Release& release, std::string_view archive) {
  if (Result<void> verified = verify(release, archive); !verified) return verified;
  Result<fs::path> executable = options_.executable_path();
  if (!executable) return fail(executable.error());
  if (!is_bundle_executable(*executable)) return fail("Откройте установленную Brivel.app");
  const fs::path bundle = platform::system_path(executable->parent_path().parent_path().parent_path());
  // This must run before our own staging folder is made: that folder starts empty and would itself
  // count as a leftover.
  if (Result<void> swept = sweep_beside(bundle); !swept) {
    return fail(swept.error().context("Не удалось убрать остатки прерванной установки"));
  }

  // Staged beside the bundle, so the swap stays within one file system and one folder's rights.
  Result<fs::path> staging = platform::make_temporary_folder(bundle.parent_path());
  if (!staging) return fail(staging.error().context("Не удалось подготовить папку обновления"));
  // Runs on each return from here on. Before the swap it discards the half-made copy; after a
  // successful swap it deletes the old bundle, which then lies in the staging folder.
  struct Cleanup {
    fs::path path;
    ~Cleanup() { (void)platform::remove_tree(path); }
  } cleanup{*staging};

  Result<platform::StagingTree> tree = platform::StagingTree::open(*staging);
  if (!tree) return fail(tree.error().context("Не удалось подготовить папку обновления"));
  if (Result<void> unpacked = unpack_bundle_archive(archive, *tree, kStagedBundle); !unpacked) return unpacked;
  const std::string executable_in_bundle = fmt::format("{}/Contents/MacOS/{}", kStagedBundle, kExecutableName);
  Result<bool> complete = tree->holds_regular_file(executable_in_bundle);
  if (!complete) return fail(complete.error());
  if (!*complete) return fail("В архиве обновления нет программы Contents/MacOS/pathmere");

  // Every staged file and folder reaches the disk before the swap can expose them.
  Result<void> flushed = tree->flush();
  if (flushed) flushed = platform::flush_folder(bundle.parent_path());
  if (!flushed) return fail(flushed.error().context("Не удалось сохранить файлы обновления"));

  const fs::path staged = *staging / kStagedBundle;
  // An exchange leaves the old bundle at `staged`, so repeating the call with the same arguments
  // undoes it.
  if (Result<void> swapped = platform::exchange_entries(staged, bundle); !swapped) {
    return fail(swapped.error().context("Не удалось заменить приложение"));
  }
  // The swap must outlive a power loss; if it cannot be made durable, put the old bundle back.
  if (Result<void> swap_flushed = platform::flush_folder(bundle.parent_path()); !swap_flushed) {
    if (Result<void> back = platform::exchange_entries(staged, bundle); !back) {
      return fail(back.error().context("Не удалось вернуть прежнюю версию приложения"));
    }
    return fail(swap_flushed.error().context("Не удалось заменить приложение"));
  }
  return {};
}

}  // namespace brivel::updates
