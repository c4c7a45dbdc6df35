/*
 * Names the routes and states of resources and writes resource lists as compact text, as a field
 * of a larger object, or as a sorted value.
 */
#include "settings/model/resource_status.h"

#include "settings/model/value_form.h"

namespace brivel::settings {

std::string_view resource_route_name(ResourceRoute route) {
  static constexpr auto names = json_enum(static_cast<const ResourceRoute*>(nullptr)).names;
  // The enumerator's number is the index: Direct is 2 and gives "direct".
  return names[static_cast<std::size_t>(route)];
}

std::string_view resource_state_name(ResourceState state) {
  static constexpr auto names = json_enum(static_cast<const ResourceState*>(nullptr)).names;
  return names[static_cast<std::size_t>(state)];
}

std::string serialize_resource_statuses(const std::vector<ResourceStatus>& statuses) {
  return json::write_record_compact(statuses);
}

void write_resources_field(json::Writer& writer, const std::vector<ResourceStatus>& statuses) {
  // The key and the array go into an object that the caller has opened.
  writer.key("resources");
  json::write(writer, statuses);
}

Result<json::Value> resource_statuses_to_value(const std::vector<ResourceStatus>& statuses) {
  return to_sorted_value(statuses);
}

}  // namespace brivel::settings
