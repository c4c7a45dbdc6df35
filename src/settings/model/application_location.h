#pragma once
// ApplicationLocation: where the application bundle lies, as "installation.json" in the routing
// folder keeps it. Plain value.
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_record.h"

namespace brivel::settings {

struct ApplicationLocation {
  std::string bundle;     // absolute, resolved path of the bundle
  std::string reference;  // the bundle's file reference URL, absolute-string form

  bool operator==(const ApplicationLocation&) const = default;
};

inline const auto& json_record(const ApplicationLocation*) {
  using namespace brivel::json;
  static const auto r = record<ApplicationLocation>("ApplicationLocation", Unknown::Ignore,
                                                    field("bundle", &ApplicationLocation::bundle),
                                                    field("reference", &ApplicationLocation::reference));
  return r;
}

// {"bundle":"…","reference":"…"}
std::string serialize_application_location(const ApplicationLocation& location);
Result<ApplicationLocation> parse_application_location(std::string_view bytes);

}  // namespace brivel::settings
