// The strict form of an answer schema that the cloud service's structured
// output accepts.
#include <algorithm>
#include <array>

#include "clients/openai.hpp"

namespace clients::openai {

namespace {

// Matched as schema keywords at each level that rewrite_object visits; the keyword and its whole
// value are left out.
constexpr std::array<std::string_view, 10> kDroppedKeywords = {
    "if", "not", "then", "else", "allOf", "default", "maxLength", "minLength", "dependentSchemas", "dependentRequired"};

bool is_dropped(std::string_view keyword) {
  return std::ranges::find(kDroppedKeywords, keyword) != kDroppedKeywords.end();
}

// An optional property's schema admits null too.
void make_nullable(nlohmann::json& property) {
  // "string" becomes ["string", "null"], and a list gets "null" only if it lacks it. A property
  // without a "type" stays as it is.
  if (!property.is_object()) return;
  const auto type = property.find("type");
  if (type == property.end()) return;
  if (type->is_string()) {
    if (*type != "null") *type = nlohmann::json::array({*type, "null"});
    return;
  }
  if (type->is_array() && std::ranges::find(*type, nlohmann::json("null")) == type->end()) type->push_back("null");
}

// Works from the inside out: the members are rewritten first, then this level's own "required"
// list is rebuilt from the result.
nlohmann::json rewrite_object(const nlohmann::json& schema) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : schema.items()) {
    if (is_dropped(name)) continue;
    // The keys below "properties" are names chosen by the schema, not keywords. Walking them
    // separately keeps a property called "default" from being dropped.
    if (name == "properties" && value.is_object()) {
      nlohmann::json properties = nlohmann::json::object();
      for (const auto& [property, property_schema] : value.items()) properties[property] = strict_schema(property_schema);
      out[name] = std::move(properties);
    } else {
      out[name] = strict_schema(value);
    }
  }
  const auto properties = out.find("properties");
  if (properties == out.end() || !properties->is_object()) return out;

  const auto required_member = out.find("required");
  // The old list is read before it is overwritten below, since it is the only record of which
  // properties were optional.
  const auto required = required_member != out.end() && required_member->is_array()
                            ? collect_string_items(*required_member)
                            : std::vector<std::string>{};
  auto all_names = nlohmann::json::array();
  // With properties a and b and "required" ["a"], a keeps its type, b is made nullable, and the
  // new list is ["a", "b"].
  for (auto& [property, property_schema] : properties->items()) {
    if (std::ranges::find(required, property) == required.end()) make_nullable(property_schema);
    all_names.push_back(property);
  }
  out["required"] = std::move(all_names);
  // An "additionalProperties" already in the schema is kept in its rewritten form.
  if (!out.contains("additionalProperties")) out["additionalProperties"] = false;
  return out;
}

}  // namespace

std::vector<std::string> collect_string_items(const nlohmann::json& items) {
  std::vector<std::string> texts;
  if (!items.is_array()) return texts;
  for (const auto& item : items) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

// Recurses together with rewrite_object through objects and arrays. Plain values come back as
// copies, and the input is left untouched.
nlohmann::json strict_schema(const nlohmann::json& schema) {
  if (schema.is_object()) return rewrite_object(schema);
  if (schema.is_array()) {
    auto out = nlohmann::json::array();
    for (const auto& item : schema) out.push_back(strict_schema(item));
    return out;
  }
  return schema;
}

}  // namespace clients::openai
