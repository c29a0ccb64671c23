#pragma once
// Saved detection and editing prompts (table prompt_preset).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "error/error.hpp"
#include "json/record.hpp"
#include "domain/prompt.hpp"

namespace store::prompt {

using error::Result;
using Json = nlohmann::ordered_json;
using PromptKind = domain::prompt::PromptKind;

std::string_view kind_text(PromptKind kind);
// The command argument: exactly "detect" or "edit".
std::optional<PromptKind> parse_kind(std::string_view text);

inline constexpr std::string_view COLUMNS = "id, kind, name, prompt_text, is_builtin, created_at, updated_at";

struct PromptPreset {
  std::string id;
  PromptKind kind = PromptKind::Detect;
  std::string name;
  std::string prompt_text;
  bool is_builtin = false;
  std::string created_at;
  std::string updated_at;
};

// The record the interface is given; its JSON form writes these keys in this order.
constexpr auto describe_json(const PromptPreset*) {
  using namespace json::record;
  using P = PromptPreset;
  return record<P>("PromptPreset", field("id", &P::id), field("kind", &P::kind), field("name", &P::name),
                   field("prompt_text", &P::prompt_text), field("is_builtin", &P::is_builtin),
                   field("created_at", &P::created_at), field("updated_at", &P::updated_at));
}

Json to_json(const PromptPreset& preset);

// The label of a prompt: its first non-blank line, trimmed, cut to 60
// characters with an ellipsis.
std::string name_from_text(std::string_view prompt_text);

// Reads the seven columns of COLUMNS; a stored kind other than "edit" is Detect.
Result<PromptPreset> from_row(const db::Statement& row);

// The kind's presets, newest first.
Result<std::vector<PromptPreset>> list(db::Db& db, PromptKind kind);
Result<PromptPreset> create(db::Db& db, PromptKind kind, std::string_view prompt_text);
// NotFound "Prompt preset not found: {id}" when no row has the id.
Result<void> remove(db::Db& db, std::string_view id);

}  // namespace store::prompt
