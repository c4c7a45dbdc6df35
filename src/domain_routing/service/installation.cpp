/*
 * Turns a bundle's location into a record that outlives a move, and later judges from that record
 * whether the application is gone. The executable's path is walked up to the bundle, links are
 * resolved inside the simulated Mac, and the bundle's identifier and place are checked before a
 * file reference is taken. The record pairs a macOS path with that reference, while the checks on
 * disk use the actual path from platform::system_path. No state is kept between calls, and
 * refusals and read failures both come back as errors.
 */
#include "domain_routing/service/installation.h"

#include <optional>

#include "core/plist.h"
#include "core/text.h"
#include "platform/file_reference.h"
#include "platform/files.h"
#include "platform/process_facts.h"
#include "platform/resolved_file.h"
#include "platform/sysroot_files.h"
#include "platform/system_path.h"

namespace brivel::domain_routing::service {
namespace {

constexpr std::string_view kNotFromApplications = "Запустите Brivel из папки «Программы», вне корзины";

// The bundle's macOS path with every link resolved inside the simulated Mac (realpath on a Mac):
// a link that leads out of it leads nowhere. A bundle outside the Mac is not in its Applications.
Result<std::filesystem::path> real_mac_path(const std::filesystem::path& bundle) {
  std::optional<std::filesystem::path> mac = platform::mac_path_of(bundle);
  if (!mac) return fail(std::string(kNotFromApplications));
  Result<platform::ResolvedFile> resolved = platform::resolve_system_file(*mac);
  if (!resolved) return fail(resolved.error());
  return resolved->mac_path;
}

}  // namespace

Result<bool> is_own_bundle(const std::filesystem::path& bundle) {
  const std::filesystem::path info = bundle / "Contents" / "Info.plist";
  Result<std::string> bytes = platform::read_regular_file(info);
  if (!bytes) {
    // Only an absent file counts as "not ours"; a permission or I/O failure stays an error, so it
    // cannot pass for a foreign bundle.
    if (bytes.error().is_not_found()) return false;
    return fail(bytes.error());
  }
  Result<plist::Value> value = plist::parse(*bytes);
  if (!value) return fail(value.error());
  if (value->as_dictionary() == nullptr) return false;
  const plist::Value* identifier = value->find("CFBundleIdentifier");
  if (identifier == nullptr) return false;
  const std::string* text = identifier->as_string();
  return text != nullptr && *text == kBundleIdentifier;
}

bool path_in_trash(const std::filesystem::path& path) {
  for (const std::filesystem::path& component : path) {
    if (component == ".Trash" || component == ".Trashes") return true;
  }
  return false;
}

Result<settings::ApplicationLocation> describe_installation(const std::filesystem::path& bundle) {
  Result<std::filesystem::path> resolved = real_mac_path(bundle);
  if (!resolved) return fail(resolved.error());
  const std::filesystem::path actual = platform::system_path(*resolved);
  Result<bool> own = is_own_bundle(actual);
  if (!own) return fail(own.error());
  // Both tests look at the resolved location, so a link in Applications that points into a Trash
  // is refused by its target.
  if (!*own || path_in_trash(*resolved)) return fail(std::string(kNotFromApplications));
  std::string path = resolved->string();
  if (!text::is_valid_utf8(path)) return fail("Некорректный путь приложения");
  std::optional<std::string> reference = platform::file_reference_url(actual);
  if (!reference) return fail("Не удалось сохранить расположение Brivel");
  if (reference->empty()) return fail("Не удалось прочитать ссылку на Brivel");
  return settings::ApplicationLocation{std::move(path), std::move(*reference)};
}

Result<void> save_installation(const settings::ApplicationLocation& location,
                               const std::filesystem::path& folder) {
  // Checked here as well, since a caller can pass a record that describe_installation did not
  // build.
  if (!text::is_valid_utf8(location.bundle)) return fail("Некорректный путь приложения");
  return platform::write_file_atomically(folder / kInstallationFile,
                                         settings::serialize_application_location(location), 0600, true);
}

Result<settings::ApplicationLocation> locate_app_bundle(const std::filesystem::path& executable) {
  std::filesystem::path bundle = executable;
  // Each pass drops one component: "/Applications/X.app/Contents/MacOS/X" becomes
  // "/Applications/X.app" after three. A path that runs out earlier fails inside the loop, while
  // "/a/b/c" lasts all three passes, ends at "/" and is caught by the check after it.
  for (int level = 0; level < 3; ++level) {
    if (!bundle.has_relative_path() || !bundle.has_parent_path()) return fail("Не найден пакет Brivel");
    bundle = bundle.parent_path();
  }
  if (bundle.empty() || bundle == bundle.root_path()) return fail("Не найден пакет Brivel");
  return describe_installation(bundle);
}

Result<settings::ApplicationLocation> locate_app_bundle() {
  Result<std::filesystem::path> executable = platform::executable_path();
  if (!executable) return fail(executable.error());
  return locate_app_bundle(*executable);
}

std::optional<std::string> resolve_file_reference(std::string_view reference) {
  return platform::resolve_file_reference(reference);
}

bool application_discarded(const settings::ApplicationLocation& location) {
  // A reference that resolves decides alone, so a moved bundle is kept although its recorded path
  // is now missing. The path is consulted only when the reference leads nowhere.
  if (std::optional<std::string> resolved = resolve_file_reference(location.reference)) {
    return path_in_trash(*resolved);
  }
  Result<bool> present = platform::path_exists(platform::system_path(location.bundle));
  return present && !*present;
}

}  // namespace brivel::domain_routing::service
