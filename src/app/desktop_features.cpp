#include "app/desktop_features.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "core/json_record.h"
#include "core/text.h"
#include "settings/commands/settings_files.h"
#include "desktop/profile_dialog/profile_exchange.h"
#include "desktop/store.h"
#include "platform/sysroot_files.h"
#include "platform/system_path.h"
#include "platform/user_database.h"
#include "profiles/profile_form.h"
#include "updates/update_commands.h"

namespace brivel::app {
namespace {

using desktop::ArgumentType;
using desktop::CommandRequest;
using desktop::CommandTable;
using desktop::Shell;
using desktop::TaskRequest;

}  // namespace

desktop::FilePanel file_panel_for(const desktop::PanelRequest& request, const std::filesystem::path& folder) {
  desktop::FilePanel panel;
  panel.filter_name = "Профиль Brivel";
  panel.folder = folder.string();
  if (request.kind == desktop::PanelKind::Import) {
    panel.kind = desktop::FilePanel::Kind::Open;
    panel.title = "Импорт профиля";
    panel.extensions = {std::string(desktop::kProfileFileExtension), "json"};
  } else {
    panel.kind = desktop::FilePanel::Kind::Save;
    panel.title = "Экспорт профиля";
    panel.extensions = {std::string(desktop::kProfileFileExtension)};
    panel.proposed_name = request.proposed_name;
  }
  return panel;
}

namespace {

// The Mac user's home folder, where a panel opens; an error when there is none, so a panel never
// falls back to the process's working folder, a host folder on Linux.
Result<std::filesystem::path> panel_home() {
  std::optional<std::filesystem::path> home = platform::own_home_folder();
  Result<bool> present = home ? platform::path_exists(*home) : Result<bool>(false);
  if (!present || !*present) {
    return fail("Не удалось открыть файловый диалог: домашняя папка пользователя на диске Mac не найдена");
  }
  return *home;
}

// A Mac's panel reaches only the Mac's disk: on Linux, a path the host's panel gave outside the
// simulated Mac is refused before any file is read or written.
desktop::PanelOutcome on_the_macs_disk(desktop::PanelOutcome outcome) {
  if (!outcome || !*outcome || platform::mac_path_of(**outcome)) return outcome;
  return fail(fmt::format("Файл {} лежит вне диска Mac: выберите место на диске Mac",
                          text::decode_lossy((*outcome)->string())));
}

// The shell's panels; the posted closure names the shell before the panel is shown.
class ShellFilePanels final : public desktop::ProfilePanels {
 public:
  explicit ShellFilePanels(std::string label) : label_(std::move(label)) {}
  void bind(Shell& shell) { shell_ = &shell; }

  void show(const desktop::PanelRequest& request, desktop::PanelReply reply) override {
    std::shared_ptr<desktop::Window> window = shell_ ? shell_->window(label_) : nullptr;
    if (!window) return reply.send(fail("Окно настроек закрыто"));
    Result<std::filesystem::path> home = panel_home();
    if (!home) return reply.send(fail(home.error()));
    window->show_file_panel(file_panel_for(request, *home), [reply](Result<std::optional<std::string>> chosen) {
      if (!chosen) return reply.send(fail(chosen.error()));
      // The path is held to what the Mac's panels can give.
      reply.send(on_the_macs_disk(desktop::panel_outcome(*chosen ? 1 : 0, *chosen)));
    });
  }

 private:
  std::string label_;
  Shell* shell_ = nullptr;
};

// Runs a closure on the shell's main thread, naming the shell to shell panels first.
desktop::RunOnMain run_on_shell(std::shared_ptr<desktop::EventLoopProxy> proxy,
                                std::shared_ptr<desktop::ProfilePanels> panels) {
  return [proxy = std::move(proxy), panels = std::move(panels)](std::function<void()> task) -> Result<void> {
    return proxy->post_to_shell([panels, task = std::move(task)](Shell& shell) {
      if (auto* own = dynamic_cast<ShellFilePanels*>(panels.get())) own->bind(shell);
      task();
    });
  };
}

void answer(desktop::Reply& reply, const std::expected<std::string, settings::CommandError>& outcome) {
  if (!outcome) return desktop::reject_with(reply, outcome.error());
  reply.resolve(*outcome);
}

// The Store's fields as the settings bodies take them; the baseline is copied in and, changed,
// shared back.
template <class Body>
void with_settings_fields(Shell& shell, CommandRequest& request, Body body) {
  std::expected<std::string, settings::CommandError> outcome;
  {
    Result<desktop::DesktopState::Guard> guard = desktop::desktop_state(shell).lock();
    if (!guard) return desktop::reject_with(request.reply, guard.error());
    desktop::Store& store = **guard;
    std::optional<desktop::ProfileBaseline> loaded;
    if (store.loaded_settings) loaded = *store.loaded_settings;
    const std::optional<desktop::ProfileBaseline> before = loaded;
    outcome = body(desktop::SettingsFields{store.profile_path, loaded, store.direct_rules, store.rules_read_error,
                                           store.busy});
    if (loaded != before) {
      store.loaded_settings = loaded ? std::make_shared<const desktop::ProfileBaseline>(std::move(*loaded)) : nullptr;
    }
  }
  answer(request.reply, outcome);
}

// One save at a time: each checks the disk against the baseline the one before it left.
std::mutex& profile_saves() {
  static std::mutex saves;
  return saves;
}

// The Store's lock is held only to copy the baseline out and to put the new one back: the checks,
// the write and its flushes run without it, so the window and the controller never wait on the disk.
void save_profiles_task(TaskRequest& task, const ProfileSave& save) {
  desktop::Reply& reply = task.request.reply;
  const json::Value& sent = *task.request.args.find("profiles");
  // A value of the wrong type is refused in the field's own words, before the record reader's.
  if (auto wrong = profiles::profile_list_type_error(sent)) return desktop::reject_with(reply, *wrong);
  Result<profiles::Profiles> list = json::read_record_value<profiles::Profiles>(sent);
  if (!list) return desktop::reject_with(reply, std::string(profiles::kMalformedListMessage));
  desktop::DesktopState& state = *task.state.get<desktop::DesktopState>();
  std::lock_guard saving(profile_saves());

  std::filesystem::path profile_path;
  std::optional<desktop::ProfileBaseline> loaded;
  bool busy = false;
  {
    Result<desktop::DesktopState::Guard> guard = state.lock();
    if (!guard) return desktop::reject_with(reply, guard.error());
    profile_path = (*guard)->profile_path;
    if ((*guard)->loaded_settings) loaded = *(*guard)->loaded_settings;
    busy = (*guard)->busy;
  }
  const std::optional<desktop::ProfileBaseline> before = loaded;
  std::optional<settings::DirectRules> rules;  // a save reads neither
  std::optional<std::string> rules_error;
  std::expected<std::string, settings::CommandError> outcome =
      save(desktop::SettingsFields{profile_path, loaded, rules, rules_error, busy}, std::move(*list));
  if (loaded != before) {
    // What was written is what the disk now holds, whatever a load in between read.
    Result<desktop::DesktopState::Guard> guard = state.lock();
    if (!guard) return desktop::reject_with(reply, guard.error());
    (*guard)->loaded_settings = std::make_shared<const desktop::ProfileBaseline>(std::move(*loaded));
  }
  answer(reply, outcome);
}

}  // namespace

std::shared_ptr<desktop::ProfilePanels> shell_file_panels(std::string label) {
  return std::make_shared<ShellFilePanels>(std::move(label));
}

desktop::CorePorts core_ports(StartAtLoginSource start_at_login) {
  return desktop::CorePorts{.read_autostart_status = [start_at_login] { return start_at_login().read_autostart_status(); }};
}

desktop::CommandRegistration settings_commands(SettingsFeatureParts parts) {
  if (!parts.panels) parts.panels = shell_file_panels;
  if (!parts.run_blocking) {
    parts.run_blocking = [](std::function<desktop::ServicesResult()> job) -> Result<desktop::ServicesResult> {
      return job();
    };
  }
  return [parts = std::move(parts)](CommandTable& table) {
    StartAtLoginSource login = parts.start_at_login;
    table.add({"load_settings", {}, [login](Shell& shell, CommandRequest& request) {
                 with_settings_fields(shell, request, [&](desktop::SettingsFields fields) {
                   auto payload = desktop::handle_load_settings(fields, [&] { return login().read_autostart_status(); });
                   if (!payload) return std::expected<std::string, settings::CommandError>(std::unexpected(payload.error()));
                   return std::expected<std::string, settings::CommandError>(desktop::serialize_settings_payload(*payload));
                 });
               }, {}});
    table.add({"save_profiles", {{"profiles", ArgumentType::Object}}, {}, [save = parts.save_profiles](TaskRequest& task) {
                 save_profiles_task(task, save ? save : desktop::handle_save_profiles);
               }});
    table.add({"set_autostart", {{"enabled", ArgumentType::Bool}}, [login](Shell&, CommandRequest& request) {
                 answer(request.reply, login().handle_set_autostart(*request.args.find("enabled")->as_bool()));
               }, {}});
    table.add({"list_services", {}, {}, [run = parts.run_blocking](TaskRequest& task) {
                 desktop::ActionSink sink;
                 {
                   auto store = task.state.get<desktop::DesktopState>()->lock();
                   if (!store) return desktop::reject_with(task.request.reply, store.error());
                   sink = (*store)->action_sink;
                 }
                 const auto notice = [sink](std::string_view text) {
                   if (sink) sink(std::string(text));
                 };
                 answer(task.request.reply, desktop::handle_list_services(notice, run));
               }});
    table.add({"import_profile", {}, {}, [panels_for = parts.panels](TaskRequest& task) {
                 std::shared_ptr<desktop::ProfilePanels> panels = panels_for(task.request.window_label);
                 answer(task.request.reply, desktop::handle_import_profile(run_on_shell(task.proxy, panels), *panels));
               }});
    table.add({"export_profile", {{"profile", ArgumentType::Object}}, {}, [panels_for = parts.panels](TaskRequest& task) {
                 std::shared_ptr<desktop::ProfilePanels> panels = panels_for(task.request.window_label);
                 answer(task.request.reply, desktop::handle_export_profile(*task.request.args.find("profile"),
                                                                           run_on_shell(task.proxy, panels), *panels));
               }});
  };
}

desktop::DesktopAppParts application_parts(std::shared_ptr<updates::UpdateApplication> updates,
                                           SettingsFeatureParts settings) {
  desktop::DesktopAppParts parts;
  if (!settings.start_at_login) {
    settings.start_at_login = []() -> desktop::StartAtLogin& { return desktop::start_at_login(); };
  }
  parts.core = core_ports(settings.start_at_login);
  parts.features = {settings_commands(std::move(settings)), update_commands()};
  parts.shared_state.push_back([updates = std::move(updates)](desktop::SharedState& state) { state.manage(updates); });
  return parts;
}

desktop::CommandRegistration update_commands() {
  return [](CommandTable& table) {
    table.add({"update_status", {}, updates::handle_update_status, {}});
    table.add({"check_updates", {}, updates::handle_check_updates, {}});
  };
}

}  // namespace brivel::app
