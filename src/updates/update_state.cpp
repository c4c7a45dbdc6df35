/*
 * Writes UpdateStatus as compact JSON; busy stays first because RecordingPage::wait_idle matches
 * the prefix {"busy":false.
 */
#include "updates/update_state.h"

#include "core/json.h"

namespace brivel::updates {

std::string serialize_update_status(const UpdateStatus& status) {
  json::Object object;
  object.insert("busy", status.busy);
  object.insert("message", status.message);
  return json::write_compact(json::Value(std::move(object)));
}

}  // namespace brivel::updates
