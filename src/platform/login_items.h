#pragma once
// The system's login items for the running application (ServiceManagement's SMAppService
// mainAppService on a Mac, macOS 13 or newer): its raw status, registering, unregistering and the
// Login Items pane of System Settings. The caller has checked the application bundle first.
//
// On Linux a stand-in plays the service inside the simulated Mac: its state is the file
// ".sim/login-items.json" of the sysroot for root and ".sim/login-items/UID.json" for an ordinary
// user (each user's own, as on a Mac), never the host's autostart folders. One object per bundle
// identifier:
//   {"local.pathmere.app": {"status": 1, "approval_required": false, "refusal": "", "unconfirmed": false,
//                           "settings_opened": 0}}
// status: the raw value the service reports (0 not registered when the entry is missing; any
// integer a test plants is reported as it is); approval_required: a registration waits for the
// user's approval (2) instead of enabling (1); refusal: the description with which register and
// unregister fail; unconfirmed: they succeed but change nothing. Every other key is kept.
// Stateless; calls of one process are not serialised against each other.
#include <memory>
#include <string_view>

#include "core/error.h"

namespace brivel::platform {

class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  // The raw status: 0 not registered, 1 enabled, 2 requires approval, 3 not found, or anything else.
  virtual Result<long> status() = 0;
  // A refusal's error is the system's description of it.
  virtual Result<void> register_item() = 0;
  virtual Result<void> unregister_item() = 0;
};

// The main application's login item; `bundle_identifier` names it for the stand-in.
std::unique_ptr<LoginItemService> main_app_login_item(std::string_view bundle_identifier);

// Opens the Login Items pane of System Settings; nothing is reported back.
void open_login_items_settings(std::string_view bundle_identifier);

}  // namespace brivel::platform
