/*
 * Plays the login item service with a JSON file in the simulated Mac, one file per effective user.
 * Each call reads the whole state afresh, and a change edits one bundle's object in memory and
 * writes everything back, so the other bundles and unknown keys survive. Because read and write
 * are separate steps, two overlapping changes can lose one of them. A state that does not parse is
 * an error and is not overwritten.
 */
#include "platform/login_items.h"

#include <unistd.h>

#include <string>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "platform/files.h"
#include "platform/system_path.h"

namespace brivel::platform {
namespace {

// Login items are each user's own, as on a Mac. Root's are the world's file; an ordinary user's sit in
// the folder the simulated Mac made for them (sticky and writable by all, like its user requests),
// since ".sim" itself is root's.
std::filesystem::path state_file() {
  const uid_t uid = ::geteuid();
  if (uid == 0) return sysroot() / ".sim" / "login-items.json";
  return sysroot() / ".sim" / "login-items" / (std::to_string(uid) + ".json");
}

// The whole state; a missing file is no login item at all.
Result<json::Object> read_state() {
  Result<std::string> bytes = read_regular_file(state_file());
  if (!bytes) {
    if (bytes.error().is_not_found()) return json::Object();
    return fail(std::move(bytes.error()));
  }
  Result<json::Value> value = json::parse(*bytes);
  if (!value) return fail(std::move(value.error()));
  if (!value->is_object()) return fail("login-items.json: expected an object");
  return std::move(*value->as_object());
}

class SimulatedLoginItem final : public LoginItemService {
 public:
  explicit SimulatedLoginItem(std::string bundle) : bundle_(std::move(bundle)) {}

  // A bundle without an entry, or an entry without "status", reads as 0; a status that is not an
  // integer is an error instead.
  Result<long> status() override {
    Result<json::Object> state = read_state();
    if (!state) return fail(std::move(state.error()));
    const json::Value* item = state->find(bundle_);
    const json::Value* status = item != nullptr ? item->find("status") : nullptr;
    if (status == nullptr) return 0L;
    std::optional<std::int64_t> raw = status->as_i64();
    if (!raw) return fail("login-items.json: status is not an integer");
    return static_cast<long>(*raw);
  }

  Result<void> register_item() override { return change(true); }
  Result<void> unregister_item() override { return change(false); }

 private:
  // Registering and unregistering differ only in the status they store. The planted answers are
  // tried in order: a refusal fails first, then "unconfirmed" succeeds, both before anything is
  // saved.
  Result<void> change(bool enable) {
    Result<json::Object> state = read_state();
    if (!state) return fail(std::move(state.error()));
    json::Value* item = state->find(bundle_);
    if (item == nullptr) {
      state->insert(bundle_, json::Object());
      item = state->find(bundle_);
    }
    if (!item->is_object()) return fail("login-items.json: expected an object for " + bundle_);
    const json::Value* refusal = item->find("refusal");
    // An empty or non-string refusal counts as none.
    if (refusal != nullptr && refusal->as_string() != nullptr && !refusal->as_string()->empty()) {
      return fail(*refusal->as_string());
    }
    const json::Value* unconfirmed = item->find("unconfirmed");
    if (unconfirmed != nullptr && unconfirmed->as_bool().value_or(false)) return {};
    const json::Value* approval = item->find("approval_required");
    // Approval matters only when enabling: with "approval_required" true, registering stores 2 and
    // unregistering still stores 0.
    const long next = !enable ? 0 : (approval != nullptr && approval->as_bool().value_or(false)) ? 2 : 1;
    // The item points into the state, so this insert is part of what is saved next.
    item->as_object()->insert("status", next);
    return save(*state);
  }

  static Result<void> save(const json::Object& state) {
    return write_file_atomically(state_file(), json::write_pretty(json::Value(state)), 0644, false);
  }

  std::string bundle_;
};

}  // namespace

std::unique_ptr<LoginItemService> main_app_login_item(std::string_view bundle_identifier) {
  return std::make_unique<SimulatedLoginItem>(std::string(bundle_identifier));
}

// Counts the openings in "settings_opened" so that a test can see them. Nothing can be returned,
// so a state that cannot be read, or an entry that is not an object, leaves the file as it is.
void open_login_items_settings(std::string_view bundle_identifier) {
  Result<json::Object> state = read_state();
  if (!state) return;
  json::Value* item = state->find(bundle_identifier);
  if (item == nullptr) {
    state->insert(std::string(bundle_identifier), json::Object());
    item = state->find(bundle_identifier);
  }
  if (!item->is_object()) return;
  const json::Value* opened = item->find("settings_opened");
  // A missing or unusable count starts from 0, so the first opening stores 1.
  const std::uint64_t count = opened != nullptr ? opened->as_u64().value_or(0) : 0;
  item->as_object()->insert("settings_opened", count + 1);
  (void)write_file_atomically(state_file(), json::write_pretty(json::Value(*state)), 0644, false);
}

}  // namespace brivel::platform
