#pragma once
// The value form of a page record: the record built as a JSON value whose every object lists its
// keys in ascending byte order, so any writer puts them in that order and two values compare by
// content. Pure functions.
#include "core/error.h"
#include "core/json_record.h"
#include "core/json_value.h"

namespace brivel::settings {

// Fails only with the JSON reader's error (see json::to_value).
template <class T>
Result<json::Value> to_sorted_value(const T& record) {
  Result<json::Value> value = json::to_value(record);
  if (!value) return value;
  return json::sort_keys(std::move(*value));
}

}  // namespace brivel::settings
