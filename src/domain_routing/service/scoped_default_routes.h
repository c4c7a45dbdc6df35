#pragma once
// Removal of the interface-scoped default routes that the engine supervisor added and journaled in
// "routes.json" (a compact array of ScopedRoute, oldest first). Newest first; a row with another
// gateway is left alone. Called by the evaluation pass and the tear-down, one at a time.
#include <string_view>

#include "core/error.h"

namespace brivel::domain_routing::service {

inline constexpr std::string_view kScopedRoutesFile = "routes.json";

Result<void> remove_scoped_default_routes();

}  // namespace brivel::domain_routing::service
