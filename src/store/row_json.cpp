#include "store/row_json.hpp"

#include <fmt/core.h>

#include <cmath>
#include <cstdlib>

namespace store::row_json {

error::Result<std::string> dump(const Json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return error::fail(error::json(e.what()));
  }
}

std::optional<Json> parse(std::string_view text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Json number(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  // fmt writes the shortest text that reads back as the same float.
  std::string shortest = fmt::format("{}", value);
  return Json(std::strtod(shortest.c_str(), nullptr));
}

}  // namespace store::row_json
