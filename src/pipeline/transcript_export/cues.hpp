#pragma once
// Subtitle cues of a transcript, and the SubRip and WebVTT files made of them.
//
// The document is cut into timed pieces (a word, or a chunk of at most 84
// characters of a segment without word times). Pieces are grouped into cues
// of one speaker, at most 84 characters and 7 s, closed at a pause of more
// than 1.5 s or after a sentence end once 42 characters are reached. Each cue
// lasts at least 1 s unless the next one starts sooner, and is wrapped once
// onto two lines of at most 42 characters where a space allows. Characters
// are Unicode code points.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/transcript_export/document.hpp"

namespace pipeline::transcript_export::cues {

struct CuePiece {
  std::string text;
  std::optional<std::uint32_t> speaker_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const CuePiece&) const = default;
};

struct SubtitleCue {
  std::string text;
  std::optional<std::uint32_t> speaker_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool speaker_changed = false;  // the first cue, or another speaker than the cue before
  bool operator==(const SubtitleCue&) const = default;
};

inline constexpr std::size_t kMaxCueChars = 84;
inline constexpr std::size_t kMaxLineChars = 42;

// True when the text begins with ! , . ; ? : % ) ] } … ' or ’, which attach
// to the word before without a space.
bool starts_with_closing_punctuation(std::string_view text);

std::vector<CuePiece> build_cues(const std::vector<ExportSegment>& segments);
std::string join_words(std::string_view text, std::string_view piece);
// With labels on, a cue that opens a speaker's turn leaves room for "Name: ".
std::vector<SubtitleCue> srt_cues(const ExportDocument& document, bool labels_on);
std::vector<SubtitleCue> vtt_cues(const ExportDocument& document);
std::string wrap_cue_text(std::string_view text);

}  // namespace pipeline::transcript_export::cues

namespace pipeline::transcript_export {

std::string export_srt_cues(const ExportDocument& document, const ExportRenderOptions& options);
std::string export_vtt_cues(const ExportDocument& document, const ExportRenderOptions& options);

}  // namespace pipeline::transcript_export
