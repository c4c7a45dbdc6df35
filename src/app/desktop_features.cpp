#include "app/desktop_features.h"

#include <optional>
#include <string>
#include <utility>

#include "core/json_record.h"
#include "desktop/commands/settings_files.h"
#include "desktop/profile_dialog/profile_exchange.h"
#include "desktop/store.h"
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

desktop::FilePanel file_panel_for(const desktop::PanelRequest& request) {
  desktop::FilePanel panel;
  panel.filter_name = "Профиль Brivel";
  // The user's own home folder (the simulated Mac's on Linux), not wherever the program started.
  if (std::optional<std::filesystem::path> home = platform::own_home_folder()) panel.folder = home->string();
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

// The shell's panels; the posted closure names the shell before the panel is shown.
class ShellFilePanels final : public desktop::ProfilePanels {
 public:
  explicit ShellFilePanels(std::string label) : label_(std::move(label)) {}
  void bind(Shell& shell) { shell_ = &shell; }

  void show(const desktop::PanelRequest& request, desktop::PanelReply reply) override {
    std::shared_ptr<desktop::Window> window = shell_ ? shell_->window(label_) : nullptr;
    if (!window) return reply.send(fail("Окно настроек закрыто"));
    window->show_file_panel(file_panel_for(request), [reply](Result<std::optional<std::string>> chosen) {
      if (!chosen) return reply.send(fail(chosen.error()));
      // The path is held to what the Mac's panels can give.
      reply.send(desktop::panel_outcome(*chosen ? 1 : 0, *chosen));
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
    table.add({"save_profiles", {{"profiles", ArgumentType::Object}}, [](Shell& shell, CommandRequest& request) {
                 const json::Value& sent = *request.args.find("profiles");
                 if (auto wrong = profiles::profile_list_type_error(sent)) return desktop::reject_with(request.reply, *wrong);
                 Result<profiles::Profiles> list = json::read_record_value<profiles::Profiles>(sent);
                 if (!list) return desktop::reject_with(request.reply, std::string(profiles::kMalformedListMessage));
                 with_settings_fields(shell, request, [&](desktop::SettingsFields fields) {
                   return desktop::handle_save_profiles(fields, std::move(*list));
                 });
               }, {}});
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
