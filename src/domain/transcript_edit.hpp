#pragma once
// The user's corrections to one video's transcript: speaker names, speakers
// moved per segment and corrected words, keyed by position in the transcript.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace domain::transcript_edit {

struct TranscriptEdits {
  std::map<std::uint32_t, std::string> speaker_names;
  std::map<std::uint64_t, std::uint32_t> segment_speakers;
  std::map<std::uint64_t, std::string> word_edits;
  bool operator==(const TranscriptEdits&) const = default;
};

// An object with the three maps (each optional) or an array of up to three
// maps in that order. The error is the reader's text.
std::expected<TranscriptEdits, std::string> from_value(const nlohmann::json& value);
// The same from JSON text; a member given twice is "duplicate field `{}`".
std::expected<TranscriptEdits, std::string> from_text(std::string_view text);

// Compact JSON, all three members always present, keys in ascending order.
nlohmann::ordered_json to_value(const TranscriptEdits& edits);
error::Result<std::string> to_json(const TranscriptEdits& edits);

}  // namespace domain::transcript_edit
