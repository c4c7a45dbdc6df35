/*
 * Rebuilds a JSON value so that its objects, at any depth, list their keys in byte order while
 * arrays keep their element order: {"b":[{"d":1,"c":2}],"a":0} becomes
 * {"a":0,"b":[{"c":2,"d":1}]}.
 */
#include "settings/model/value_form.h"

#include <algorithm>
#include <vector>

namespace brivel::settings {

json::Value sort_keys(json::Value value) {
  if (json::Array* array = value.as_array()) {
    for (json::Value& element : *array) element = sort_keys(std::move(element));
    return value;
  }
  json::Object* object = value.as_object();
  // A value that is neither array nor object has nothing to sort and returns unchanged.
  if (object == nullptr) return value;
  std::vector<json::Member> members;
  members.reserve(object->size());
  for (json::Member& member : *object) members.push_back({member.key, sort_keys(std::move(member.value))});
  // std::string compares as unsigned bytes, so "a" < "ab" and "Z" < "a".
  std::sort(members.begin(), members.end(),
            [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  json::Object sorted;
  for (json::Member& member : members) sorted.insert(std::move(member.key), std::move(member.value));
  return sorted;
}

}  // namespace brivel::settings
