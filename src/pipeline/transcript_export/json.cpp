/*
 * Builds the transcript's JSON as one tree of nlohmann values and turns it into text only at the
 * end. export_transcript_json fills the top object and takes the two arrays from segment_values
 * and speaker_values; segment_values calls word_value for each word. Segment and word times get
 * the same offset, so they stay aligned with each other, and one speakers flag governs both the
 * speaker list and the labels on segments.
 */
#include "pipeline/transcript_export/json.hpp"

#include <cmath>

namespace pipeline::transcript_export::json {

namespace {

Value word_value(const ExportWord& word, std::int64_t offset_ms) {
  const double confidence = static_cast<double>(word.probability);
  Value value = Value::object();
  value["confidence"] = std::isfinite(confidence) ? Value(confidence) : Value(nullptr);
  value["edited"] = word.edited;
  value["end_ms"] = word.end_ms + offset_ms;
  value["start_ms"] = word.start_ms + offset_ms;
  value["text"] = word.text;
  return value;
}

}  // namespace

std::vector<Value> speaker_values(const std::vector<ExportSpeaker>& speakers) {
  std::vector<Value> values;
  for (const auto& speaker : speakers) {
    // Each inner pair begins with a string, which is what makes nlohmann read the outer braces as
    // an object and not as an array of arrays.
    values.push_back({{"id", speaker.id}, {"name", speaker.name}, {"talk_time_ms", speaker.talk_time_ms}});
  }
  return values;
}

std::vector<Value> segment_values(const std::vector<ExportSegment>& segments, bool speakers, std::int64_t offset_ms,
                                  const ExportDocument& document) {
  std::vector<Value> values;
  for (const auto& segment : segments) {
    Value words = Value::array();
    for (const auto& word : segment.words) words.push_back(word_value(word, offset_ms));
    // Both the flag and an id on the segment are needed; otherwise the two speaker keys stay in
    // the object as null and the empty optional is not dereferenced.
    const bool labelled = speakers && segment.speaker_id;
    Value value = Value::object();
    value["end_ms"] = segment.end_ms + offset_ms;
    value["index"] = segment.index;
    value["speaker"] = labelled ? Value(speaker_name(document, *segment.speaker_id)) : Value(nullptr);
    value["speaker_id"] = labelled ? Value(*segment.speaker_id) : Value(nullptr);
    value["start_ms"] = segment.start_ms + offset_ms;
    value["text"] = segment.text;
    value["words"] = std::move(words);
    values.push_back(std::move(value));
  }
  return values;
}

std::string export_transcript_json(const ExportDocument& document, const ExportRenderOptions& options) {
  Value out = Value::object();
  out["language"] = document.language;
  out["offset_ms"] = options.offset_ms;
  out["segments"] = segment_values(document.segments, options.speakers, options.offset_ms, document);
  out["speakers"] = options.speakers ? Value(speaker_values(document.speakers)) : Value::array();
  out["title"] = document.title;
  out["version"] = 1;
  // Text that is not UTF-8 (a damaged title or word) is written with U+FFFD
  // rather than failing the export.
  return out.dump(2, ' ', false, Value::error_handler_t::replace) + "\n";
}

}  // namespace pipeline::transcript_export::json
