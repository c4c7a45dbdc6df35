#pragma once
// The value form of a page record: the record built as a JSON value whose every object lists its
// keys in ascending byte order, so any writer puts them in that order and two values compare by
// content. Pure functions.
#include "core/json_record.h"
#include "core/json_value.h"

namespace brivel::settings {

// `value` with the keys of every object reordered by their bytes.
json::Value sort_keys(json::Value value);

template <class T>
json::Value to_sorted_value(const T& record) {
  return sort_keys(json::to_value(record));
}

}  // namespace brivel::settings
