/*
 * Stores the last report on disk and brings it back. Saving writes the JSON under a pending name,
 * renames it, then writes the details as plain text. Loading tries the JSON first and turns to the
 * text when that gives nothing, rebuilding a report from its wording. Errors are returned when
 * saving but mean "no report" when loading.
 */
#include "operation/last_operation.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/text.h"
#include "operation/error_explanation.h"
#include "operation/operation_reports.h"
#include "platform/files.h"
#include "platform/sysroot_files.h"
#include "profiles/profile_store.h"

namespace brivel::operation {
namespace {

using settings::OperationReport;

std::optional<OperationReport> read_saved_report(const std::filesystem::path& folder) {
  Result<std::string> bytes = platform::read_regular_file(folder / kLastOperationFile);
  if (!bytes) return std::nullopt;
  Result<OperationReport> report = settings::parse_operation_report(*bytes);
  if (!report) return std::nullopt;
  return std::move(*report);
}

std::optional<OperationReport> read_legacy_report(const std::filesystem::path& folder) {
  Result<std::string> text = platform::read_regular_file(folder / kLastOperationTextFile);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return legacy_operation_report(*text);
}

}  // namespace

Result<void> save_last_operation(const OperationReport& report) {
  Result<std::filesystem::path> folder = profiles::user_data_dir();
  if (!folder) return fail(folder.error());
  const std::filesystem::path pending = *folder / kPendingLastOperationFile;
  const std::filesystem::path saved = *folder / kLastOperationFile;
  // A failed write here leaves the previous JSON untouched, as it goes to the pending name.
  if (Result<void> written = platform::write_file_plainly(pending, settings::serialize_operation_report_pretty(report)); !written) {
    return written;
  }
  if (Result<void> moved = platform::rename_in_folder(pending, saved); !moved) return moved;
  // Comes last, so an error here is returned although the new JSON is already in place.
  return platform::write_file_plainly(*folder / kLastOperationTextFile, report.details);
}

std::optional<OperationReport> load_last_operation(std::optional<OperationReport> known) {
  if (known) return known;
  Result<std::filesystem::path> folder = profiles::user_data_dir();
  if (!folder) return std::nullopt;
  // A damaged JSON file is treated like an absent one, so the text file still gets its turn.
  if (std::optional<OperationReport> saved = read_saved_report(*folder)) return saved;
  return read_legacy_report(*folder);
}

OperationReport legacy_operation_report(std::string_view text) {
  // The phrase takes 48 bytes in UTF-8, two per Cyrillic letter, so the length test rejects
  // nothing that the prefix test would accept.
  if (text.size() > 47 && text.starts_with("Совместный режим проверен")) {
    return switch_operation_report("on", HelperResult{.failed = false, .text = std::string(text)});
  }
  // "AnyConnect отключён." is 28 bytes, so a shorter text cannot begin with it and is explained as
  // an error.
  if (text.size() < 28) return explain_operation_error(text);
  if (text.starts_with("AnyConnect отключён.")) {
    return new_operation_report("Предыдущая операция: AnyConnect отключён",
                                "Сохранённый результат предыдущей версии Brivel.", text, settings::Outcome::Success);
  }
  return explain_operation_error(text);
}

}  // namespace brivel::operation
