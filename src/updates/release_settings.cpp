/*
 * Builds the updater settings from the constants in embedded_release.h, encoding the key as base64
 * on each call.
 */
#include "updates/release_settings.h"

#include "updates/embedded_release.h"
#include "updates/minisign.h"

namespace brivel::updates {

UpdaterSettings embedded_updater_settings() {
  return UpdaterSettings{{std::string(kReleaseManifestUrl)}, encode_base64(kReleasePublicKeyFile), true};
}

}  // namespace brivel::updates
