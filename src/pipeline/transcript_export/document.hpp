#pragma once
// A transcript ready to export: the stored transcript merged with the speaker
// of each segment (diarisation, overridden by the user's choices) and the
// user's corrected words, then rendered as plain text, SubRip, WebVTT or
// JSON. Building and rendering are pure: they read no file, database or clock
// and never fail. Corrections that name positions beyond the transcript are
// ignored; speakers without a name get the labeller's text.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/transcript_edit.hpp"
#include "i18n/i18n.hpp"
#include "pipeline/transcribe/model.hpp"

namespace pipeline::transcript_export {

enum class ExportFormat { Txt, Srt, Vtt, Json };

struct ExportWord {
  std::string text;  // corrected or recognised, trimmed, never empty
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  float probability = 0.0f;
  bool edited = false;  // the user gave this word a text, even the same one
  bool operator==(const ExportWord&) const = default;
};

struct ExportSegment {
  std::string text;  // never empty
  std::vector<ExportWord> words;
  std::optional<std::uint32_t> speaker_id;
  std::uint64_t index = 0;  // position in the transcript; dropped segments leave gaps
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;  // never before start_ms
  bool operator==(const ExportSegment&) const = default;
};

struct ExportSpeaker {
  std::uint32_t id = 0;
  std::string name;
  std::int64_t talk_time_ms = 0;
  bool operator==(const ExportSpeaker&) const = default;
};

struct ExportDocument {
  std::string title;
  std::string language;
  std::vector<ExportSegment> segments;
  std::vector<ExportSpeaker> speakers;  // in order of first appearance
};

struct ExportRenderOptions {
  std::int64_t offset_ms = 0;  // added to every time written
  bool speakers = true;
  bool timestamps = true;  // plain text only
};

// The diarised speaker of each transcript segment; may be shorter than the
// segment list (a missing entry is no speaker).
using SegmentSpeakerList = std::vector<std::optional<std::uint32_t>>;
using SpeakerLabeller = std::function<std::string(std::uint32_t)>;

ExportDocument build_document(std::string_view title, const transcribe::Transcript& transcript,
                              const SegmentSpeakerList& speakers, const domain::transcript_edit::TranscriptEdits& edits,
                              const SpeakerLabeller& label);

// "Speaker 2" in the interface language.
std::string default_speaker_label(i18n::Locale locale, std::uint32_t id);

// The display name of a speaker of the document; empty when it is not listed.
std::string speaker_name(const ExportDocument& document, std::uint32_t id);

// UTF-8 text with LF line ends.
std::string render(const ExportDocument& document, ExportFormat format, const ExportRenderOptions& options);

// "[1:02:03]" (hours form) or "[62:03]" (minutes form) of time + offset, at
// least 0, milliseconds dropped.
std::string txt_timestamp(std::int64_t time_ms, std::int64_t offset_ms, bool hours);

std::string export_txt(const ExportDocument& document, const ExportRenderOptions& options);

}  // namespace pipeline::transcript_export
