// JSON helpers of this package's records. Records are declared through field tables
// (base::JsonRecord in internal/base/json_record.h), which give each key once for both the
// reader and the writer; this header keeps the few helpers the tables do not cover.
//
// Thread-safe (no shared state).
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/json.h"

namespace dovevav::protocol {

using base::JsonFloat;
using base::ObjectJson;

// "json: cannot unmarshal <kind> into Go value of type protocol.<record>": the error for a
// document whose top level is not an object.
inline base::Error NotAnObject(const base::Json& v, std::string_view record) {
  return base::NotAnObject(v, "protocol." + std::string(record));
}

// True when the document holds a non-finite float anywhere (those cannot be sent).
bool HasNonFiniteNumber(const base::OrderedJson& v);

// An optional value: null when absent (floats in the peers' form).
template <typename T>
base::OrderedJson OptJson(const std::optional<T>& v) {
  return base::json_internal::WriteValue(v);
}

// The lenient field reader (base::JsonReader reads nested records too).
using FieldReader = base::JsonReader;

}  // namespace dovevav::protocol
