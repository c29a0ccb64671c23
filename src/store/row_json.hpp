#pragma once
// JSON helpers shared by the stores: compact text for the JSON columns and the
// front-end forms of row types.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "json/record.hpp"

namespace store::row_json {

using Json = nlohmann::ordered_json;

// Compact JSON text; a value that cannot be written (text that is not UTF-8)
// is a Json error.
error::Result<std::string> dump(const Json& value);
// Parses JSON text; nullopt when it does not parse.
std::optional<Json> parse(std::string_view text);
// A 32-bit float as the JSON number of its shortest decimal form (0.85f
// writes 0.85, not 0.8500000238418579); non-finite values write null.
Json number(float value);
// An optional value, or null.
template <class T>
Json optional(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A described record as its stored JSON, keys in declaration order. Only a
// record built in memory with a non-finite number or a text that is not
// UTF-8 fails to write; it shows as null rather than as JSON that would not
// read back.
template <class T>
Json record(const T& value) {
  auto text = json::record::write(value);
  return text ? Json::parse(*text) : Json(nullptr);
}

}  // namespace store::row_json
