#pragma once
// The clip editor's autosaved draft, at most one per clip. The document is the
// interface's own; it is stored as JSON text and given back unchanged.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "error/error.hpp"

namespace store::clip_draft {

using error::Result;
using Json = nlohmann::ordered_json;

struct ClipDraft {
  std::string clip_id;
  Json draft;
  std::string created_at;
  std::string updated_at;
};

Json to_json(const ClipDraft& draft);

// None when the clip has no draft; a stored text that is not JSON is a Json error.
Result<std::optional<ClipDraft>> get(db::Db& db, std::string_view clip_id);
// Stores the draft (any JSON value but null) and returns the stored row.
Result<ClipDraft> save(db::Db& db, std::string_view clip_id, const Json& draft);

// A draft of many megabytes is saved without copying or decoding it again:
// the checks and the compact text as it is stored...
Result<std::string> draft_text(std::string_view clip_id, const nlohmann::json& draft);
// ...then that text stored, and the stored row as the command's answer
// (ClipDraft's JSON) with the document put in as the stored text.
Result<std::string> save_text(db::Db& db, std::string_view clip_id, const std::string& text);
// The stored row as get's answer would be, the document put in as the stored
// text (checked to be JSON, never decoded): none when the clip has no draft.
Result<std::optional<std::string>> get_text(db::Db& db, std::string_view clip_id);
// Removing a draft that does not exist is not an error.
Result<void> remove(db::Db& db, std::string_view clip_id);

}  // namespace store::clip_draft
