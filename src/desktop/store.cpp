/*
 * Creates the lockable Store and finds it again by type in the shell's table.
 */
#include "desktop/store.h"

#include <cassert>

#include "desktop/shell/shell.h"

namespace brivel::desktop {

std::shared_ptr<DesktopState> make_desktop_state(std::filesystem::path profile_path) {
  Store store;
  store.profile_path = std::move(profile_path);
  return std::make_shared<DesktopState>(std::move(store));
}

DesktopState& desktop_state(Shell& shell) {
  std::shared_ptr<DesktopState> state = shell.state().get<DesktopState>();
  assert(state && "the Store is registered when the application is built");
  // The reference stays valid after the local pointer goes, because the table holds its own.
  return *state;
}

}  // namespace brivel::desktop
