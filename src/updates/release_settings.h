#pragma once
// The update settings compiled into the program, as the embedded application configuration gives
// its update plug-in: one HTTPS manifest address, the release public key (the base64 of a minisign
// public-key file) and the demand that a signature state its version. Fixed when the program is
// configured (src/updates/CMakeLists.txt); nothing read at run time changes them. Any thread.
#include "updates/updater.h"

namespace brivel::updates {

UpdaterSettings embedded_updater_settings();

}  // namespace brivel::updates
