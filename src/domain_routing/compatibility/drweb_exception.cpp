/*
 * Adds and removes one whitelist entry by running the control tool and then reading its display
 * until the change shows. Adding writes a marker before the change, and removing deletes it as the
 * last step, so an interrupted or failed run leaves the record needed to try again. Both look for
 * the entry before changing anything, which makes repeating them harmless.
 */
#include "domain_routing/compatibility/drweb_exception.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/core.h>

#include "control/operation_context.h"
#include "control/tool_runner.h"
#include "core/json_record.h"
#include "domain_routing/routing_folder.h"
#include "network/text_lines.h"
#include "platform/files.h"
#include "platform/resolved_file.h"
#include "platform/sysroot_files.h"
#include "platform/tools.h"

namespace brivel::domain_routing::compatibility {
namespace {

// The closing space is part of the match, so a line spaced differently around the equals sign is
// not recognised.
constexpr std::string_view kLinePrefix = "MacFirewall.Whitelist = ";
constexpr char kUnsafeTool[] = "Небезопасные права утилиты Dr.Web; настройте исключение для обработчика вручную";
constexpr char kNotConfirmed[] = "Dr.Web не подтвердил изменение исключения; журнал сохранён";

Result<std::string> run_ctl(const std::filesystem::path& tool, std::vector<std::string> args) {
  Result<control::ToolOutput> ran = control::run_tool(tool.string(), args, control::kDefaultToolLimit);
  if (!ran) return fail(ran.error());
  return control::tool_output_text(tool.string(), *ran);
}

Result<std::string> display(const std::filesystem::path& tool) { return run_ctl(tool, {"cfshow", std::string(kDrwebSetting)}); }

// The tool's text is dropped, and success means no more than that the command ran without an
// error; callers follow it with wait_drweb_exception to learn whether the entry really changed.
Result<void> change(const std::filesystem::path& tool, std::string_view flag) {
  Result<std::string> changed = run_ctl(tool, {"cfset", std::string(kDrwebSetting), drweb_exception_value(), std::string(flag)});
  if (!changed) return fail(changed.error());
  return {};
}

}  // namespace

// Doubled braces are fmt's escape for single ones. The spacing matters, because
// drweb_exception_present compares the whole text with what the tool displays.
std::string drweb_exception_value() {
  return fmt::format("{{\"{}/sing-box\", *, *}}", kRoutingFolder);
}

Result<std::optional<std::filesystem::path>> find_drweb_ctl() {
  Result<platform::ResolvedFile> resolved = platform::resolve_system_file(tools::kDrwebCtl);
  // Any failure to read the tool's facts (missing, a link to nothing, a looping link, no access)
  // means Dr.Web is not installed.
  if (!resolved) return std::nullopt;
  // With root as owner, mode 0755 passes, 0775 fails on the group write bit and 0757 on that of
  // others.
  if (!S_ISREG(resolved->mode) || resolved->owner != 0 || (resolved->mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(kUnsafeTool);
  }
  // The resolved path, so that callers run the file whose facts were just checked rather than go
  // through a link again.
  return resolved->mac_path;
}

bool drweb_exception_present(std::string_view display_output) {
  const std::string wanted = drweb_exception_value();
  for (std::string_view line : network::text_lines(display_output)) {
    if (line.starts_with(kLinePrefix) && network::trim_white(line.substr(kLinePrefix.size())) == wanted) return true;
  }
  return false;
}

Result<void> wait_drweb_exception(const std::filesystem::path& tool, bool wanted) {
  const auto give_up = control::MonotonicClock::now() + kDrwebConfirmWait;
  for (;;) {
    Result<std::string> shown = display(tool);
    if (!shown) return fail(shown.error());
    if (drweb_exception_present(*shown) == wanted) return {};
    // Tested after the display, so there is at least one look, and the last sleep is followed by
    // another. With an instant tool that makes at most 21 looks: one at the start and one after
    // each of 20 sleeps of 200 ms.
    if (control::MonotonicClock::now() >= give_up) return fail(kNotConfirmed);
    if (Result<void> slept = control::sleep_cancellable(kDrwebConfirmPoll); !slept) return slept;
  }
}

Result<void> add_drweb_exception() {
  Result<std::optional<std::filesystem::path>> tool = find_drweb_ctl();
  if (!tool) return fail(tool.error());
  if (!*tool) return {};
  Result<std::string> shown = display(**tool);
  if (!shown) return fail(shown.error());
  // An exception that exists already, made by anyone, is left alone and not claimed.
  if (drweb_exception_present(*shown)) return {};
  // Must come before the change: if the process stopped between an add and a later marker, the
  // entry would stay with nothing to say whose it is. A marker without an entry does no damage,
  // since removal checks the display first.
  if (Result<void> marked = platform::write_file_atomically(routing_file_on_disk(kDrwebMarkerFile), "true\n", 0600, true);
      !marked) {
    return marked;
  }
  if (Result<void> added = change(**tool, "--Add"); !added) return added;
  return wait_drweb_exception(**tool, true);
}

Result<void> remove_drweb_exception() {
  const std::filesystem::path marker = routing_file_on_disk(kDrwebMarkerFile);
  // Any failure to see the marker counts as no marker: nothing of ours to undo.
  if (Result<bool> present = platform::path_exists(marker); !present || !*present) return {};
  Result<std::string> bytes = platform::read_regular_file(marker);
  if (!bytes) return fail(bytes.error());
  Result<bool> ours = json::read_record<bool>(*bytes);
  if (!ours) return fail(ours.error());
  // A marker that holds false, or whose tool is no longer installed, skips the change and is just
  // deleted.
  if (*ours) {
    Result<std::optional<std::filesystem::path>> tool = find_drweb_ctl();
    if (!tool) return fail(tool.error());
    if (*tool) {
      Result<std::string> shown = display(**tool);
      if (!shown) return fail(shown.error());
      if (drweb_exception_present(*shown)) {
        if (Result<void> erased = change(**tool, "--Erase"); !erased) return erased;
        if (Result<void> confirmed = wait_drweb_exception(**tool, false); !confirmed) return confirmed;
      }
    }
  }
  // Reached only when the steps above succeeded; their early returns keep the marker for another
  // attempt.
  return platform::remove_file(marker);
}

}  // namespace brivel::domain_routing::compatibility
