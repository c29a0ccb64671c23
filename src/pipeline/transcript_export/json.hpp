#pragma once
// The JSON export of a transcript: one pretty-printed object (two-space
// indents, every object's keys in byte order) with the title, language,
// offset, speakers and every segment with its words, ending in one LF. Times
// carry the offset and are not clamped; confidences are the stored 32-bit
// probabilities widened to 64 bits, null when not finite.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/transcript_export/document.hpp"

namespace pipeline::transcript_export::json {

// Objects of nlohmann::json keep their keys sorted by bytes.
using Value = nlohmann::json;

std::string export_transcript_json(const ExportDocument& document, const ExportRenderOptions& options);
std::vector<Value> segment_values(const std::vector<ExportSegment>& segments, bool speakers, std::int64_t offset_ms,
                                  const ExportDocument& document);
std::vector<Value> speaker_values(const std::vector<ExportSpeaker>& speakers);

}  // namespace pipeline::transcript_export::json
