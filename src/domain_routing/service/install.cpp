/*
 * Installs or updates the routing daemon as a launchd job in a way that can be undone. New files
 * are prepared and tried out in a temporary folder, which is renamed to the pending folder
 * together with links to the files installed so far. Only then is the old daemon stopped, each
 * file moved into place, and the new daemon started and awaited through its status file. While the
 * pending folder exists an update is unfinished: a failure rolls it back at once, and after an
 * interruption the next installation does so before staging anything.
 */
#include "domain_routing/service/install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fmt/core.h>

#include "connectivity/connectivity_probes.h"
#include "control/operation_context.h"
#include "control/tool_runner.h"
#include "core/json.h"
#include "core/plist.h"
#include "core/product.h"
#include "core/text.h"
#include "domain_routing/engine/engine_process_record.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/service/installation.h"
#include "domain_routing/service/power.h"
#include "domain_routing/service/routing_status_reader.h"
#include "network/network_state.h"
#include "platform/files.h"
#include "platform/process_facts.h"
#include "platform/sysroot_files.h"
#include "platform/system_path.h"
#include "platform/tools.h"
#include "platform/tree_files.h"

namespace brivel::domain_routing::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kServicePlist = "service.plist";
constexpr std::string_view kPrevious = "previous";
constexpr std::string_view kRunningFile = "running.json";
// This list drives the check of the staged files, the saving of the old ones, the move into place
// and the restore. A name added here must also be written during staging, or stage_pending_update
// refuses the update.
constexpr std::array<std::string_view, 6> kInstalledNames = {"brivel",      "sing-box",          "owner.json",
                                                             "enabled.json", "installation.json", kServicePlist};

// Where each of the six files lives once installed (actual paths).
fs::path installed_place(std::string_view name) {
  // The launchd plist is the one file that does not live in the routing folder.
  if (name == kServicePlist) return platform::system_path(fs::path(kRoutingPlist));
  return routing_file_on_disk(name);
}

fs::path pending_folder() { return routing_file_on_disk(kPendingUpdate); }

std::string version_line() { return fmt::format("{} v{}", kProductName, kVersion); }

Result<std::string> launchctl(const std::vector<std::string>& args) {
  Result<control::ToolOutput> output = control::run_tool(tools::kLaunchctl, args, control::kDefaultToolLimit);
  if (!output) return fail(output.error());
  return control::tool_output_text(tools::kLaunchctl, *output);
}

bool entry_exists(const fs::path& path) { return static_cast<bool>(platform::status_of_entry(path)); }

Result<bool> regular_file_at(const fs::path& path) {
  Result<struct stat> info = platform::status_of_entry(path);
  if (!info) {
    // Only a missing entry counts as "no"; other errors are passed on so that they are not
    // mistaken for absence.
    if (info.error().is_not_found()) return false;
    return fail(info.error());
  }
  return S_ISREG(info->st_mode);
}

// Runs a program of the simulated Mac given by its actual path; `bad_path` names a path that is
// not valid text or lies outside the Mac.
Result<std::string> run_by_path(const fs::path& actual, const std::vector<std::string>& args, std::string_view bad_path) {
  // The tool runner takes paths as the Mac sees them, so the actual path is translated first and
  // refused when it has no such form.
  std::optional<fs::path> mac = platform::mac_path_of(actual);
  if (!mac || !text::is_valid_utf8(mac->native())) return fail(std::string(bad_path));
  Result<control::ToolOutput> output = control::run_tool(mac->native(), args, control::kDefaultToolLimit);
  if (!output) return fail(output.error());
  return control::tool_output_text(mac->native(), *output);
}

Result<void> wait_for_confirmation(std::optional<std::string_view> expected_version, bool require_ready) {
  const auto deadline = std::chrono::steady_clock::now() + 45s;
  for (;;) {
    const settings::Status status = read_routing_status();
    const std::optional<std::uint64_t> now = now_unix_seconds();
    // The status must carry a time that is not in the future and is at most 60 seconds old: at
    // 1000, a stamp of 940 passes while 939 and 1001 do not. The times are unsigned, so the order
    // check has to come before the subtraction, which would otherwise wrap.
    const bool fresh =
        status.updated_at != 0 && now && status.updated_at <= *now && *now - status.updated_at <= 60;
    const bool version_ok = !expected_version || status.version == *expected_version;
    if (fresh && version_ok && (!require_ready || status.ready)) {
      std::fputs((status.message + "\n").c_str(), stdout);
      std::fflush(stdout);
      return {};
    }
    // Checked after the status was read, so at least one look is made and a confirmation arriving
    // during the last pause still counts.
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (Result<void> slept = control::sleep_cancellable(250ms); !slept) return slept;
  }
  // The status is read once more so that the error carries the daemon's latest message.
  return fail(fmt::format("Служба не подтвердила запуск: {}", read_routing_status().message));
}

Result<void> write_staged_records(const fs::path& staging, std::uint32_t uid) {
  if (Result<void> w = platform::write_file_atomically(staging / "enabled.json", "true\n", 0644, true); !w) return w;
  // Readable by its owner alone, unlike the other two records. The content is the bare number in
  // decimal.
  if (Result<void> w = platform::write_file_atomically(staging / "owner.json", std::to_string(uid), 0600, true); !w) {
    return w;
  }
  return platform::write_file_atomically(staging / kServicePlist, routing_plist_text(uid), 0644, true);
}

// Steps 5 to 15 of an installation: staged, checked, swapped in, rolled back on failure.
Result<void> stage_and_activate(std::uint32_t uid, const fs::path& executable, const fs::path& bundle_engine) {
  // Created inside the routing folder, because the staging ends in a rename and a rename cannot
  // cross file systems.
  Result<fs::path> staging = platform::make_temporary_folder(platform::system_path(fs::path(kRoutingFolder)));
  if (!staging) return fail(staging.error());
  struct Cleanup {
    fs::path path;
    // Matters when a step fails before the folder becomes the pending one. After that rename the
    // path names nothing, so the pending update is not touched.
    ~Cleanup() { (void)platform::remove_tree(path); }
  } cleanup{*staging};

  // From Name.app/Contents/MacOS/program, three steps up lead to Name.app. The check below rejects
  // a program that does not sit in a MacOS folder or whose bundle would be the root.
  const fs::path bundle = executable.parent_path().parent_path().parent_path();
  if (executable.parent_path().filename() != "MacOS" || bundle.parent_path().empty() || bundle == bundle.root_path()) {
    return fail("Не найден пакет Brivel");
  }
  Result<settings::ApplicationLocation> location = describe_installation(bundle);
  if (!location) return fail(location.error());
  if (Result<void> saved = save_installation(*location, *staging); !saved) return saved;

  if (Result<void> copied = platform::copy_new_file(executable, *staging / "brivel", 0755); !copied) return copied;
  if (Result<void> copied = platform::copy_new_file(bundle_engine, *staging / "sing-box", 0755); !copied) return copied;
  // Runs the copy and not the source, which shows that the staged file can start and is the
  // version this program will later wait for.
  Result<std::string> version = run_by_path(*staging / "brivel", {"--version"}, "Некорректный путь службы");
  if (!version) return fail(version.error());
  if (text::trim(*version) != version_line()) return fail("Версия подготовленной службы не совпадает");
  if (Result<std::string> engine = run_by_path(*staging / "sing-box", {"version"}, "Некорректный путь обработчика");
      !engine) {
    return fail(engine.error());
  }
  if (Result<void> written = write_staged_records(*staging, uid); !written) return written;

  // Taken before anything is stopped. The new daemon has to report ready only if the old one did;
  // otherwise a fresh status of the right version is enough.
  const bool was_ready = read_routing_status().ready;
  const Result<bool> loaded = routing_service_loaded();
  const bool was_loaded = loaded && *loaded;
  // From here on the files belong to the pending folder and *staging no longer exists.
  if (Result<void> staged = stage_pending_update(*staging, was_loaded); !staged) return staged;

  Result<void> activated = activate_pending_update(was_ready);
  if (!activated) {
    // The rollback gets its own time, since the failed activation may have used up or cancelled
    // the current one. The 65 seconds cover the 12 second wait for the daemon's lock and the 45
    // second wait for its status, with 8 left for the commands.
    control::OperationContextGuard rollback_context =
        control::enter_operation_context(control::fresh_operation_context(65s));
    if (Result<void> rolled = roll_back_update(); !rolled) return fail(update_rollback_error(rolled.error(), activated.error()));
    // The rollback worked, but the update did not, so the caller still gets the activation error.
    return activated;
  }
  return discard_pending_update();
}

}  // namespace

std::string routing_plist_text(std::uint32_t uid) {
  const std::string folder(kRoutingFolder);
  // KeepAlive makes launchd start the daemon again whenever it exits, at most once per 5 seconds.
  // On a stop it gets 10 seconds before it is killed; the 12 second lock wait in
  // bootout_routing_service must stay longer than that.
  plist::Value value(plist::Dictionary{
      {"Label", plist::Value(std::string(kRoutingLabel))},
      {"ProgramArguments", plist::Value(plist::Array{plist::Value(folder + "/brivel"),
                                                      plist::Value("--domain-routing-daemon"),
                                                      plist::Value(std::to_string(uid))})},
      {"RunAtLoad", plist::Value(true)},
      {"KeepAlive", plist::Value(true)},
      {"ThrottleInterval", plist::Value(5)},
      {"ExitTimeOut", plist::Value(10)},
      {"StandardErrorPath", plist::Value(folder + "/service.log")},
  });
  Result<std::string> xml = plist::write_xml(value);
  // A failure to write the XML shows only as an empty string.
  return xml ? *xml : std::string();
}

Result<void> install_routing_service(std::uint32_t uid) {
  if (!supports_domain_routing()) return fail("Доменные правила требуют macOS 26 или новее");
  Result<fs::path> executable = platform::executable_path();
  if (!executable) return fail(executable.error());
  if (!executable->has_parent_path() || executable->parent_path() == executable->root_path()) {
    return fail("Нет каталога приложения");
  }
  const fs::path bundle_engine = executable->parent_path() / "sing-box";
  {
    // A link to the engine is fine; what it leads to must be a regular file.
    Result<platform::UniqueFd> opened = platform::open_path(bundle_engine, O_RDONLY | O_NONBLOCK);
    if (!opened || !platform::require_regular_file(opened->get(), bundle_engine)) {
      return fail("В сборке отсутствует sing-box. Установите полный пакет Brivel");
    }
  }
  // Tried before the system is changed, so an engine that cannot run ends the installation with
  // nothing to undo.
  if (Result<std::string> engine = run_by_path(bundle_engine, {"version"}, "Некорректный путь обработчика"); !engine) {
    return fail(engine.error());
  }

  // Either a plist or the enabled record marks an earlier installation. The distinction decides
  // whether a failure below switches routing off again or leaves the rolled back service as it is.
  const bool first_installation = !routing_plist_exists() && !read_routing_enabled();
  std::optional<connectivity::ConnectivityResult> baseline;
  // Has to be measured before the daemon changes any routes or DNS, as it is the state to compare
  // with afterwards.
  if (first_installation) baseline = connectivity::run_connectivity_probes(network::read_network_state());

  // Collects every early return into one outcome, so that the failure handling below covers all
  // the steps.
  Result<void> outcome = [&]() -> Result<void> {
    // Must run before stage_and_activate creates its own temporary folder, which the sweep would
    // otherwise remove as well.
    if (Result<void> swept = remove_stale_staging(); !swept) return swept;
    Result<bool> pending = pending_update_exists();
    if (!pending) return fail(pending.error());
    // An earlier update was cut short. Its previous files go back and the daemon is restarted if
    // it ran then; the folder must also be gone before the new staging can be renamed to the same
    // place.
    if (*pending) {
      if (Result<void> stopped = bootout_routing_service(); !stopped) return stopped;
      Result<bool> was_loaded = restore_previous_installation();
      if (!was_loaded) return fail(was_loaded.error());
      if (*was_loaded) {
        // No version is asked for, since the restored daemon may be of another version than this
        // program.
        if (Result<void> enabled = enable_routing_service(std::nullopt, false); !enabled) return enabled;
      }
      if (Result<void> discarded = discard_pending_update(); !discarded) return discarded;
    }
    return stage_and_activate(uid, *executable, bundle_engine);
  }();

  if (!outcome) {
    // An earlier installation is kept: where activation failed, stage_and_activate has already
    // tried to bring the old files back.
    if (!first_installation) return outcome;
    Result<settings::PowerState> power = read_power_state();
    if (!power) return fail(power.error());
    // In this state the failure is returned as it is, without switching routing off.
    if (*power == settings::PowerState::Starting) return outcome;
    control::OperationContextGuard rollback_context =
        control::enter_operation_context(control::fresh_operation_context(35s));
    if (Result<void> disabled = disable_routing_service(uid); !disabled) {
      return fail(fmt::format("{}. Автооткат доменных правил не завершён: {}. Откройте раздел «Системная служба» и "
                              "проверьте состояние автоматики.",
                              outcome.error().chain(), disabled.error().chain()));
    }
    return fail(fmt::format("{}. Новое включение доменных правил отменено автоматически.", outcome.error().chain()));
  }
  if (baseline) {
    if (Result<void> refreshed = connectivity::refresh_dns_after_change(*baseline); !refreshed) {
      // The daemon has already confirmed its start, so a failed access check is recorded as a
      // warning and the installation still succeeds.
      append_repair("После установки доступ не подтверждён",
                    "Служба продолжает проверку. Доменные правила не сняты. Откройте диагностику сети.",
                    refreshed.error().chain(), settings::Outcome::Warning);
    }
  }
  return {};
}

Result<void> enable_routing_service(std::optional<std::string_view> expected_version, bool require_ready) {
  // Removes the status of the previous daemon, which could be under 60 seconds old and would then
  // pass for the new one's confirmation.
  if (Result<void> removed = remove_file_if_exists(routing_file_on_disk(kStatusFile)); !removed) return removed;
  // Comes before the bootstrap because launchd refuses to load a service that is marked disabled.
  if (Result<std::string> r = launchctl({"enable", std::string(kRoutingLaunchdTarget)}); !r) return fail(r.error());
  if (Result<std::string> r = launchctl({"bootstrap", "system", std::string(kRoutingPlist)}); !r) return fail(r.error());
  return wait_for_confirmation(expected_version, require_ready);
}

Result<bool> routing_service_loaded() {
  Result<control::ToolOutput> output =
      control::run_tool(tools::kLaunchctl, {"print", std::string(kRoutingLaunchdTarget)}, control::kDefaultToolLimit);
  if (!output) return fail(output.error());
  if (output->success()) return true;
  // Of the failed answers only this one means "not loaded". Any other is returned as an error, so
  // that callers do not take a launchctl failure for a stopped daemon.
  if (output->out.find("Could not find service") != std::string::npos ||
      output->err.find("Could not find service") != std::string::npos) {
    return false;
  }
  Result<std::string> text = control::tool_output_text(tools::kLaunchctl, *output);
  if (!text) return fail(text.error());
  // Reached when the command failed but its output was still accepted as text; the answer is
  // unknown, so it must not become true or false.
  return fail("launchctl print");
}

Result<void> bootout_routing_service() {
  Result<bool> loaded = routing_service_loaded();
  if (!loaded) return fail(loaded.error());
  if (*loaded) {
    Result<control::ToolOutput> output = control::run_tool(
        tools::kLaunchctl, {"bootout", std::string(kRoutingLaunchdTarget)}, control::kDefaultToolLimit);
    if (!output) return fail(output.error());
    // A job that went between the look and the bootout (another bootout was ending it) is gone as
    // wanted; the lock and the last look below still confirm it.
    const bool gone_meanwhile = WIFEXITED(output->status) && WEXITSTATUS(output->status) == 113 &&
                                (output->out + output->err).find("Could not find specified service") != std::string::npos;
    if (!gone_meanwhile) {
      if (Result<std::string> text = control::tool_output_text(tools::kLaunchctl, *output); !text) {
        return fail(text.error());
      }
    }
  }
  const fs::path lock_path = routing_file_on_disk(kServiceLockFile);
  Result<platform::UniqueFd> lock = platform::open_path(lock_path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!lock) {
    // Without a lock file there is no holder to wait for, and the last look at launchd decides.
    if (!lock.error().is_not_found()) return fail(lock.error());
  } else {
    const auto deadline = std::chrono::steady_clock::now() + 12s;
    for (;;) {
      // Getting the lock shows that no process holds it any more. It is released at once, because
      // the next daemon needs it.
      if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) {
        ::flock(lock->get(), LOCK_UN);
        break;
      }
      // A held lock or an interrupted call is tried again until the deadline; other errors end the
      // stop.
      if (errno != EWOULDBLOCK && errno != EINTR) return fail(Error::last_system());
      if (std::chrono::steady_clock::now() >= deadline) return fail("Не удалось остановить службу маршрутизации");
      if (Result<void> slept = control::sleep_cancellable(100ms); !slept) return slept;
    }
  }
  Result<bool> still = routing_service_loaded();
  if (!still) return fail(still.error());
  if (*still) return fail("launchd не подтвердил остановку службы");
  // No daemon is left, so a recorded engine is one whose daemon was killed outright: launchd never
  // ends it (a process group of its own), and it would keep utun89 and its routes after a power-off.
  return engine::stop_previous_engine();
}

Result<void> stage_pending_update(const fs::path& staging, bool was_loaded) {
  const fs::path previous = staging / kPrevious;
  if (Result<void> made = platform::create_folders(previous, 0700); !made) return made;
  for (std::string_view name : kInstalledNames) {
    // All six files must be present before the rename below, so activation never starts from an
    // incomplete set.
    Result<bool> regular = regular_file_at(staging / name);
    if (!regular || !*regular) return fail(fmt::format("Не подготовлен файл {}", name));
    const fs::path place = installed_place(name);
    // A file that is not installed leaves no entry in "previous", and the restore reads that gap
    // as an instruction to delete the file.
    if (!entry_exists(place)) continue;
    // A second link keeps the old content reachable after activation renames the new file over the
    // installed name, while the running installation stays untouched until then.
    if (Result<void> linked = platform::link_path(place, previous / name); !linked) {
      return fail(linked.error().context(fmt::format("Не удалось сохранить {} перед обновлением", name)));
    }
  }
  if (Result<void> w = platform::write_file_atomically(staging / kRunningFile, was_loaded ? "true" : "false", 0600, true);
      !w) {
    return w;
  }
  // The point at which the update begins to count. Before it the installed files are unchanged and
  // the staging can simply be deleted; after it "previous" and the running record are in place for
  // a rollback.
  return platform::rename_path(staging, pending_folder());
}

Result<void> activate_pending_update(bool was_ready) {
  if (Result<void> stopped = bootout_routing_service(); !stopped) return stopped;
  for (std::string_view name : kInstalledNames) {
    // Each rename replaces one file whole, but the set is not replaced at once. A failure halfway
    // leaves old and new files mixed, which the rollback resolves from "previous".
    if (Result<void> moved = platform::rename_path(pending_folder() / name, installed_place(name)); !moved) return moved;
  }
  return enable_routing_service(kVersion, was_ready);
}

Result<void> roll_back_update() {
  if (Result<void> stopped = bootout_routing_service(); !stopped) return stopped;
  Result<bool> was_loaded = restore_previous_installation();
  if (!was_loaded) return fail(was_loaded.error());
  if (*was_loaded) {
    if (Result<void> enabled = enable_routing_service(std::nullopt, false); !enabled) return enabled;
  }
  // Last on purpose: if a step above fails, the pending folder with the saved files remains for
  // the next installation.
  return discard_pending_update();
}

Result<bool> restore_previous_installation() {
  const fs::path previous = pending_folder() / kPrevious;
  // Read where the staging step wrote it, beside "previous".
  Result<std::string> bytes = platform::read_regular_file(pending_folder() / kRunningFile);
  // Read before any file is touched, so an unreadable record stops the restore with the installed
  // files as they were.
  if (!bytes) return fail(bytes.error());
  Result<bool> was_loaded = json::read_record<bool>(*bytes);
  if (!was_loaded) return fail(was_loaded.error());
  const fs::path restoring = routing_file_on_disk("restoring");
  for (std::string_view name : kInstalledNames) {
    const fs::path saved = previous / name;
    const fs::path place = installed_place(name);
    if (entry_exists(saved)) {
      // A "restoring" entry left by an interrupted run would make the link below fail.
      if (Result<void> removed = remove_file_if_exists(restoring); !removed) return fail(removed.error());
      // Linking and then renaming replaces the installed file in one step and leaves the saved
      // copy in "previous", so an interrupted restore can be run again from the start.
      if (Result<void> linked = platform::link_path(saved, restoring); !linked) return fail(linked.error());
      if (Result<void> moved = platform::rename_path(restoring, place); !moved) return fail(moved.error());
    } else if (Result<void> removed = remove_file_if_exists(place); !removed) {
      return fail(removed.error());
    }
  }
  return *was_loaded;
}

Result<void> discard_pending_update() {
  Result<fs::path> temporary = platform::make_temporary_folder(platform::system_path(fs::path(kRoutingFolder)));
  if (!temporary) return fail(temporary.error());
  // One rename makes the pending folder disappear as a whole. If the slower deletion is
  // interrupted, only a temporary folder remains for remove_stale_staging, not a half-deleted
  // update that looks unfinished.
  Result<void> moved = platform::rename_path(pending_folder(), *temporary / "finished");
  // Runs even when the rename failed, so the new temporary folder does not stay behind; the
  // rename's error is then the one reported.
  Result<void> removed = platform::remove_tree(*temporary);
  if (!moved) return moved;
  return removed;
}

Result<bool> pending_update_exists() {
  Result<struct stat> info = platform::status_of_entry(pending_folder());
  if (!info) {
    if (info.error().is_not_found()) return false;
    return fail(info.error());
  }
  return true;
}

Result<void> remove_stale_staging() {
  const fs::path folder = platform::system_path(fs::path(kRoutingFolder));
  Result<std::vector<std::string>> names = platform::folder_names(folder);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    if (!platform::is_temporary_name(name)) continue;
    Result<struct stat> info = platform::status_of_entry(folder / name);
    // Only folders are removed. Plain files with a temporary name, and entries that cannot be
    // looked at, are left alone.
    if (!info || !S_ISDIR(info->st_mode)) continue;
    if (Result<void> removed = platform::remove_tree(folder / name); !removed) return removed;
  }
  return {};
}

bool routing_needs_repair() {
  Result<settings::PowerState> power = read_power_state();
  if (!power || *power != settings::PowerState::Running || !supports_domain_routing()) return false;
  const bool enabled = read_routing_enabled();
  const bool owner = routing_owner_recorded();
  // With one of the three missing, repair is needed if routing is enabled or no owner is recorded.
  // A missing plist with routing disabled and an owner present is therefore no fault, but the same
  // with routing enabled is.
  if (!(routing_plist_exists() && enabled && owner)) return enabled || !owner;
  const settings::Status status = read_routing_status();
  const std::optional<std::uint64_t> now = now_unix_seconds();
  // With all three present, the daemon must have reported this version within the last 60 seconds.
  // The future check precedes the subtraction to keep the unsigned difference from wrapping.
  return status.version != kVersion || status.updated_at == 0 || !now || status.updated_at > *now ||
         *now - status.updated_at > 60;
}

Error update_rollback_error(const Error& rollback, const Error& update) {
  // The rollback error is the base and the update error is quoted inside the added context, so one
  // message carries both causes.
  return rollback.context(
      fmt::format("Обновление не завершено ({}). Не удалось восстановить предыдущую службу", update.chain()));
}

}  // namespace brivel::domain_routing::service
