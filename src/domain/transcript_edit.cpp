/*
 * Reads a user's transcript corrections from JSON and writes them back, with read errors as plain
 * text. from_text parses and catches repeated top-level members, then hands the value to
 * from_value, which sends each map through read_member and read_map. The first failure ends the
 * read, so a caller gets complete edits or an error, never a part. to_json dumps what to_value
 * builds, a form that from_value accepts again.
 */
#include "domain/transcript_edit.hpp"

#include <fmt/core.h>

#include <charconv>
#include <limits>
#include <optional>
#include <vector>

namespace domain::transcript_edit {

namespace {

using nlohmann::json;
constexpr std::string_view kTypeName = "struct TranscriptEdits";
// The order is part of the format: a position here is the index read_member takes and the place of
// the map in the array form.
constexpr std::string_view kMembers[] = {"speaker_names", "segment_speakers", "word_edits"};

// Names the value as it was found, for error texts: the number 5 gives "integer `5`", while arrays
// and objects give only their sort.
std::string type_of(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::string: return fmt::format("string \"{}\"", value.get<std::string>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", type_of(value), expected);
}

// A map key: a plain non-negative decimal number within the key's range.
template <class Key>
std::expected<Key, std::string> parse_key(std::string_view text, std::string_view key_type) {
  if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '-')) {
    return std::unexpected("invalid value: expected key to be a number in quotes");
  }
  // A leading minus passes the first test and fails here, so "-1" is reported as an invalid number
  // rather than as a missing one. Leading zeros are refused too: "0" is a key, "07" is not.
  bool digits_only = text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits_only || (text.size() > 1 && text[0] == '0')) {
    return std::unexpected(fmt::format("invalid number `{}`, expected {}", text, key_type));
  }
  Key key{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), key);
  // With only digits left, this catches a number too large for the key: "4294967296" does not fit
  // u32.
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", text, key_type));
  }
  return key;
}

// Stops at the first bad entry and returns its error text, nullopt meaning success. Entries read
// before it stay in out, which from_value then drops.
template <class Key, class Value, class ReadValue>
std::optional<std::string> read_map(const json& value, std::string_view key_type, std::map<Key, Value>& out,
                                    ReadValue read_value) {
  if (!value.is_object()) return invalid_type(value, "a map");
  for (const auto& [name, item] : value.items()) {
    auto key = parse_key<Key>(name, key_type);
    if (!key) return key.error();
    auto parsed = read_value(item);
    if (!parsed) return parsed.error();
    // Two names cannot meet on one key, because names in an object are unique and parse_key
    // accepts a single spelling of each number.
    out.insert_or_assign(*key, std::move(*parsed));
  }
  return std::nullopt;
}

std::expected<std::string, std::string> read_text(const json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<std::uint32_t, std::string> read_u32(const json& v) {
  // Negative numbers, fractions and values above the u32 maximum all fall through to the type
  // error; the range is checked before the cast so nothing is cut off.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  return std::unexpected(invalid_type(v, "u32"));
}

std::optional<std::string> read_member(std::size_t index, const json& value, TranscriptEdits& out) {
  switch (index) {
    case 0: return read_map(value, "u32", out.speaker_names, read_text);
    case 1: return read_map(value, "u64", out.segment_speakers, read_u32);
    default: return read_map(value, "u64", out.word_edits, read_text);
  }
}

}  // namespace

std::expected<TranscriptEdits, std::string> from_value(const json& value) {
  TranscriptEdits edits;
  // In the array form the position picks the map, and a shorter array leaves the remaining maps
  // empty.
  if (value.is_array()) {
    if (value.size() > 3) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto bad = read_member(i, value[i], edits)) return std::unexpected(*bad);
    }
    return edits;
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, kTypeName));
  for (std::size_t i = 0; i < 3; ++i) {
    auto found = value.find(kMembers[i]);
    // Only an absent member is skipped. One that is present as null reaches read_map and fails
    // with "invalid type: null, expected a map". Members with other names are ignored.
    if (found == value.end()) continue;
    if (auto bad = read_member(i, *found, edits)) return std::unexpected(*bad);
  }
  return edits;
}

std::expected<TranscriptEdits, std::string> from_text(std::string_view text) {
  // Parsed values keep one member per name, so a repeated top-level member
  // is caught while parsing.
  std::optional<std::string> duplicate;
  std::vector<std::string> seen;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 is the outermost object, so a key inside one of the maps is not taken for a member
    // even when it is spelled like one.
    if (event == json::parse_event_t::key && depth == 1 && !duplicate) {
      std::string name = parsed.get<std::string>();
      for (std::string_view member : kMembers) {
        if (member != name) continue;
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) duplicate = name;
        seen.push_back(name);
      }
    }
    // Returning true keeps the parsed item; false would drop it from the result.
    return true;
  };
  json value;
  try {
    value = json::parse(text, watch);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Comes before from_value, so a repeated member is reported ahead of any wrong type inside the
  // maps.
  if (duplicate && value.is_object()) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
  return from_value(value);
}

nlohmann::ordered_json to_value(const TranscriptEdits& edits) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Each map is filled before the next member is added: ordered_json keeps its members in a
  // vector, and a new one may move them and leave this reference dangling.
  auto& names = out["speaker_names"] = nlohmann::ordered_json::object();
  // The std::map walks its keys by number, so 2 is written before 10, and the ordered object keeps
  // that order where a sorted one would put "10" first.
  for (const auto& [k, v] : edits.speaker_names) names[std::to_string(k)] = v;
  auto& speakers = out["segment_speakers"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : edits.segment_speakers) speakers[std::to_string(k)] = v;
  auto& words = out["word_edits"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : edits.word_edits) words[std::to_string(k)] = v;
  return out;
}

error::Result<std::string> to_json(const TranscriptEdits& edits) {
  try {
    // dump throws on a string that is not valid UTF-8; the catch turns that into a Json error.
    return to_value(edits).dump();
  } catch (const nlohmann::json::exception& e) {
    return error::fail(error::json(e.what()));
  }
}

}  // namespace domain::transcript_edit
