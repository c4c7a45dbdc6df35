#pragma once
// ApplicationLocation: where the application bundle lies, as "installation.json" in the routing
// folder keeps it. Plain value.
#include <string>
#include <string_view>

#include "core/error.h"

namespace brivel::settings {

struct ApplicationLocation {
  std::string bundle;     // absolute, resolved path of the bundle
  std::string reference;  // the bundle's file reference URL, absolute-string form

  bool operator==(const ApplicationLocation&) const = default;
};

// {"bundle":"…","reference":"…"}
std::string serialize_application_location(const ApplicationLocation& location);
Result<ApplicationLocation> parse_application_location(std::string_view bytes);

}  // namespace brivel::settings
