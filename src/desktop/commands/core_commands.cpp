/*
 * Answers the page's requests against the shared Store. The bodies that call the action sink,
 * write the clipboard or serialize a snapshot copy what they need under the lock and do that work
 * after releasing it; save_rules instead holds the lock across its file work. The busy flag turns
 * some requests away, while set_dirty and confirm_quit change the flags that record unsaved edits
 * and a confirmed quit.
 */
#include "desktop/commands/core_commands.h"

#include <utility>

#include "desktop/commands/action_ids.h"
#include "desktop/settings_window.h"
#include "desktop/store.h"
#include "domain_routing/direct_rules_file.h"

namespace brivel::desktop {

namespace {

using Guard = DesktopState::Guard;

// Locks the Store, or answers the request with the poisoned-lock error.
std::optional<Guard> lock_store(Shell& shell, Reply& reply) {
  Result<Guard> guard = desktop_state(shell).lock();
  if (!guard) {
    reject_with(reply, guard.error());
    return std::nullopt;
  }
  return std::move(*guard);
}

void ui_ready(Shell& shell, CommandRequest& request) {
  // A poisoned lock is passed over: page_ready stays as it was, but the window still comes forward
  // and the page gets its answer. The guard ends with this statement, so the lock is free before
  // the window is touched.
  if (auto store = desktop_state(shell).lock()) (*store)->page_ready = true;
  bring_main_window_forward(shell);
  resolve_null(request.reply);
}

void set_dirty(Shell& shell, CommandRequest& request) {
  // The argument check has already proved the key present and its value a boolean, so neither
  // pointer is null.
  const bool dirty = *request.args.find("dirty")->as_bool();
  ActionSink sink;
  {
    std::optional<Guard> store = lock_store(shell, request.reply);
    if (!store) return;
    Store& s = **store;
    const bool was_dirty = std::exchange(s.dirty, dirty);
    // A new edit cancels an earlier confirmation, so that one cannot be used for a quit that would
    // lose the edit.
    if (dirty) s.quit_confirmed = false;
    // Only a change from true to false picks up the sink: the calls true, true, false, false send
    // update-ready once, at the third. The copy is called after the lock is released, so a sink
    // that locks the Store cannot deadlock.
    if (was_dirty && !dirty) sink = s.action_sink;
  }
  if (sink) sink("update-ready");
  resolve_null(request.reply);
}

// The line and its reason ("Зоны, строка 2: …"), and the text it is in.
settings::CommandError rule_refusal(const Error& error, const std::string& zones) {
  // Parses the zones again with empty addresses; if that fails too, the field is zones, otherwise
  // addresses. When both texts are bad, zones is named.
  const bool in_zones = !domain_routing::parse_direct_rules_text(zones, "");
  return settings::CommandError{error.chain(), std::string(in_zones ? "zones" : "addresses")};
}

void save_rules(Shell& shell, CommandRequest& request) {
  const std::string& zones = *request.args.find("zones")->as_string();
  // Parsing comes before the lock, so bad text is refused without reaching the Store or the file,
  // and ahead of the busy answer.
  Result<settings::DirectRules> rules =
      domain_routing::parse_direct_rules_text(zones, *request.args.find("addresses")->as_string());
  if (!rules) return reject_with(request.reply, rule_refusal(rules.error(), zones));

  // The lock stays across the file work so two saves cannot interleave.
  std::optional<Guard> store = lock_store(shell, request.reply);
  if (!store) return;
  Store& s = **store;
  if (s.busy) return reject_with(request.reply, std::string(kBusyText));
  std::filesystem::path file = s.profile_path.parent_path() / domain_routing::kDirectRulesFile;
  // Without loaded rules there is nothing to compare the file with. A recorded read error is
  // answered in place of the general sentence.
  if (!s.direct_rules) {
    return reject_with(request.reply, s.rules_read_error ? *s.rules_read_error : std::string(kLoadSettingsFirstText));
  }
  Result<settings::DirectRules> on_disk = domain_routing::load_direct_rules(file);
  if (!on_disk) return reject_with(request.reply, on_disk.error());
  // Compares the file with the rules last loaded or saved. If the Store holds a.example and the
  // file now holds b.example, the save stops here and the file keeps b.example.
  if (!settings::direct_rules_equal(*on_disk, *s.direct_rules)) {
    return reject_with(request.reply, std::string(kRulesChangedText));
  }
  if (Result<void> saved = domain_routing::save_direct_rules(*rules, file); !saved) {
    return reject_with(request.reply, saved.error());
  }
  // The texts must be made before the rules are moved into the Store. The Store is updated only
  // once the write has succeeded, so the next save finds it equal to the file.
  domain_routing::DirectRulesText text = domain_routing::direct_rules_text(*rules);
  s.direct_rules = std::move(*rules);
  store.reset();
  resolve_value(request.reply, json::Array{json::Value(text.zones), json::Value(text.addresses)});
}

void run_action(Shell& shell, CommandRequest& request) {
  const std::string id = action_id_argument(*request.args.find("action"));
  ActionSink sink;
  {
    std::optional<Guard> store = lock_store(shell, request.reply);
    if (!store) return;
    Store& s = **store;
    // The lookup cannot come back empty, because the argument check accepted only listed ids.
    // While busy, refresh goes on and power-on is refused.
    if (s.busy && find_action_id(id)->refused_while_busy) return reject_with(request.reply, std::string(kBusyText));
    if (!s.action_sink) return reject_with(request.reply, std::string(kStartingText));
    sink = s.action_sink;
  }
  sink(id);
  resolve_null(request.reply);
}

void get_snapshot(Shell& shell, CommandRequest& request) {
  std::optional<settings::Snapshot> snapshot;
  {
    std::optional<Guard> store = lock_store(shell, request.reply);
    if (!store) return;
    snapshot = (*store)->last_snapshot;
  }
  if (!snapshot) return resolve_null(request.reply);
  std::string json;
  json.reserve(128);
  settings::serialize_snapshot(*snapshot, json);
  request.reply.resolve(std::move(json));
}

void confirm_quit(Shell& shell, CommandRequest& request) {
  ActionSink sink;
  {
    std::optional<Guard> store = lock_store(shell, request.reply);
    if (!store) return;
    Store& s = **store;
    if (s.busy) return reject_with(request.reply, std::string(kBusyText));
    // Both flags are set before the sink is tested, so a request refused during start still leaves
    // the quit confirmed. The busy test stands earlier and leaves them unchanged.
    s.quit_confirmed = true;
    s.dirty = false;
    if (!s.action_sink) return reject_with(request.reply, std::string(kStartingText));
    sink = s.action_sink;
  }
  sink("quit");
  resolve_null(request.reply);
}

void copy_diagnostics(Shell& shell, CommandRequest& request) {
  std::string text;
  {
    std::optional<Guard> store = lock_store(shell, request.reply);
    if (!store) return;
    if (!(*store)->last_snapshot) return reject_with(request.reply, std::string(kNoDiagnosticsText));
    text = (*store)->last_snapshot->diagnostics;
  }
  if (!shell.write_clipboard(text)) return reject_with(request.reply, std::string(kCopyFailedText));
  resolve_null(request.reply);
}

}  // namespace

void add_core_commands(CommandTable& table, CorePorts ports) {
  // In each entry the third member is the inline body and the fourth the task body, left empty
  // because add() refuses an entry with both.
  table.add({"ui_ready", {}, ui_ready, {}});
  table.add({"set_dirty", {{"dirty", ArgumentType::Bool}}, set_dirty, {}});
  table.add({"save_rules", {{"zones", ArgumentType::String}, {"addresses", ArgumentType::String}}, save_rules, {}});
  table.add({"run_action", {{"action", ArgumentType::ActionId}}, run_action, {}});
  table.add({"get_snapshot", {}, get_snapshot, {}});
  table.add({"confirm_quit", {}, confirm_quit, {}});
  table.add({"copy_diagnostics", {}, copy_diagnostics, {}});
  if (ports.read_autostart_status) {
    table.add({"refresh_autostart",
               {},
               [read = std::move(ports.read_autostart_status)](Shell&, CommandRequest& request) {
                 request.reply.resolve(settings::serialize_autostart_status(read()));
               },
               {}});
  }
}

}  // namespace brivel::desktop
