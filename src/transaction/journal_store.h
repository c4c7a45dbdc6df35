#pragma once
// The switch journal store: the journal folder "/Library/Application Support/Pathmere" (root, 0700,
// shared by all users and holding the operation lock) with one folder per uid, and in it the open
// journal "state.json" and the archive "last-session.json" of the last finished one. Only the root
// side calls it, and only under the operation lock; stateless, so any thread may call.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace brivel::transaction {

inline constexpr std::string_view kJournalBaseFolder = "/Library/Application Support/Pathmere";
inline constexpr std::string_view kJournalFile = "state.json";
inline constexpr std::string_view kArchivedJournalFile = "last-session.json";
inline constexpr std::string_view kUnknownVersionText = "Неизвестная версия резервной копии";

// The per-user journal folder (the path actually opened), creating the base folder and it with mode
// 0700 when missing. An existing one must be a real root-owned folder nobody else can write, else
// "Небезопасный каталог {macOS path}".
Result<std::filesystem::path> journal_dir(uid_t uid);

}  // namespace brivel::transaction
