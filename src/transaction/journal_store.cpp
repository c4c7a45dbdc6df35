#include "transaction/journal_store.h"

#include <string>

#include <fmt/core.h>

#include "platform/files.h"
#include "platform/system_path.h"

namespace brivel::transaction {
namespace {

constexpr mode_t kFolderMode = 0700;

// The check's own refusal names the folder as the Mac knows it, not where the simulation keeps it.
Result<void> ensure_journal_folder(const std::filesystem::path& mac_path) {
  Result<void> ensured = platform::ensure_root_directory(platform::system_path(mac_path), kFolderMode);
  if (!ensured && !ensured.error().os_error()) return fail(fmt::format("Небезопасный каталог {}", mac_path.string()));
  return ensured;
}

}  // namespace

Result<std::filesystem::path> journal_dir(uid_t uid) {
  const std::filesystem::path base(kJournalBaseFolder);
  const std::filesystem::path user_folder = base / std::to_string(uid);
  if (Result<void> ensured = ensure_journal_folder(base); !ensured) return fail(ensured.error());
  if (Result<void> ensured = ensure_journal_folder(user_folder); !ensured) return fail(ensured.error());
  return platform::system_path(user_folder);
}

}  // namespace brivel::transaction
