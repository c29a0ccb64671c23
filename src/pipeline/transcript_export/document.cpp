#include "pipeline/transcript_export/document.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "error/text.hpp"
#include "pipeline/transcript_export/cues.hpp"
#include "pipeline/transcript_export/json.hpp"

namespace pipeline::transcript_export {

namespace {

using domain::transcript_edit::TranscriptEdits;

std::string trimmed(std::string_view text) { return std::string(error::text::trim(text)); }

// The segment's kept words; `word_index` counts every word of the transcript.
std::vector<ExportWord> kept_words(const transcribe::Segment& segment, const TranscriptEdits& edits,
                                   std::uint64_t& word_index) {
  std::vector<ExportWord> words;
  for (const auto& word : segment.words) {
    const auto edit = edits.word_edits.find(word_index++);
    const bool edited = edit != edits.word_edits.end();
    std::string text = trimmed(edited ? edit->second : word.word);
    // A correction to a blank text deletes the word.
    if (text.empty()) continue;
    words.push_back({std::move(text), word.start_ms, word.end_ms, word.probability, edited});
  }
  return words;
}

std::optional<std::uint32_t> segment_speaker(std::uint64_t index, const SegmentSpeakerList& speakers,
                                             const TranscriptEdits& edits) {
  if (const auto chosen = edits.segment_speakers.find(index); chosen != edits.segment_speakers.end()) {
    if (chosen->second == 0) return std::nullopt;
    return chosen->second;
  }
  if (index < speakers.size()) return speakers[index];
  return std::nullopt;
}

std::vector<ExportSpeaker> collect_speakers(const std::vector<ExportSegment>& segments, const TranscriptEdits& edits,
                                            const SpeakerLabeller& label) {
  std::vector<ExportSpeaker> speakers;
  for (const auto& segment : segments) {
    if (!segment.speaker_id) continue;
    const auto id = *segment.speaker_id;
    auto found = std::find_if(speakers.begin(), speakers.end(), [&](const ExportSpeaker& s) { return s.id == id; });
    if (found == speakers.end()) {
      std::string name;
      if (const auto named = edits.speaker_names.find(id); named != edits.speaker_names.end()) {
        name = trimmed(named->second);
      }
      if (name.empty()) name = label ? label(id) : std::string();
      speakers.push_back({id, std::move(name), 0});
      found = std::prev(speakers.end());
    }
    found->talk_time_ms += segment.end_ms - segment.start_ms;
  }
  return speakers;
}

// ---------------------------------------------------------------- plain text

// Segments follow each other after one space; Chinese and Japanese are
// written together.
void append_segment(std::string& text, std::string_view next) {
  if (!error::text::joins_without_space(text, next)) text += ' ';
  text += next;
}

bool uses_hours(const ExportDocument& document, std::int64_t offset_ms) {
  std::int64_t latest = 0;
  for (const auto& segment : document.segments) latest = std::max(latest, segment.end_ms);
  return latest + offset_ms >= 3'600'000;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Runs of consecutive segments of one speaker (or of nobody), each headed by
// the speaker's name and, with time stamps on, the run's start.
std::string speaker_paragraphs(const ExportDocument& document, const ExportRenderOptions& options, bool hours) {
  std::vector<std::string> paragraphs;
  const auto& segments = document.segments;
  for (std::size_t first = 0; first < segments.size();) {
    std::size_t end = first + 1;
    std::string text = segments[first].text;
    while (end < segments.size() && segments[end].speaker_id == segments[first].speaker_id) {
      append_segment(text, segments[end++].text);
    }
    const auto stamp = txt_timestamp(segments[first].start_ms, options.offset_ms, hours);
    std::optional<std::string> header;
    if (const auto id = segments[first].speaker_id) {
      header = speaker_name(document, *id);
      if (options.timestamps) *header += "  " + stamp;
    } else if (options.timestamps) {
      header = stamp;
    }
    paragraphs.push_back(header ? *header + "\n" + text : text);
    first = end;
  }
  return joined(paragraphs, "\n\n") + "\n";
}

std::string timed_lines(const ExportDocument& document, const ExportRenderOptions& options, bool hours) {
  std::vector<std::string> lines;
  for (const auto& segment : document.segments) {
    lines.push_back(txt_timestamp(segment.start_ms, options.offset_ms, hours) + " " + segment.text);
  }
  return joined(lines, "\n") + "\n";
}

// Paragraphs break where the speech pauses for more than 2 s.
std::string plain_paragraphs(const ExportDocument& document) {
  std::vector<std::string> paragraphs;
  const ExportSegment* previous = nullptr;
  for (const auto& segment : document.segments) {
    if (previous && segment.start_ms - previous->end_ms <= 2000) {
      append_segment(paragraphs.back(), segment.text);
    } else {
      paragraphs.push_back(segment.text);
    }
    previous = &segment;
  }
  return joined(paragraphs, "\n\n") + "\n";
}

}  // namespace

ExportDocument build_document(std::string_view title, const transcribe::Transcript& transcript,
                              const SegmentSpeakerList& speakers, const TranscriptEdits& edits,
                              const SpeakerLabeller& label) {
  ExportDocument document{std::string(title), transcript.language, {}, {}};
  std::uint64_t word_index = 0;
  for (std::uint64_t i = 0; i < transcript.segments.size(); ++i) {
    const auto& segment = transcript.segments[i];
    auto words = kept_words(segment, edits, word_index);
    std::string text;
    if (segment.words.empty()) {
      text = trimmed(segment.text);
    } else {
      for (const auto& word : words) text = cues::join_words(text, word.text);
    }
    if (text.empty()) continue;
    document.segments.push_back({std::move(text), std::move(words), segment_speaker(i, speakers, edits), i,
                                 segment.start_ms, std::max(segment.end_ms, segment.start_ms)});
  }
  document.speakers = collect_speakers(document.segments, edits, label);
  return document;
}

std::string default_speaker_label(i18n::Locale locale, std::uint32_t id) {
  return i18n::translate(i18n::with(i18n::msg("export.speakerDefault"), "id", id), locale);
}

std::string speaker_name(const ExportDocument& document, std::uint32_t id) {
  for (const auto& speaker : document.speakers) {
    if (speaker.id == id) return speaker.name;
  }
  return {};
}

std::string txt_timestamp(std::int64_t time_ms, std::int64_t offset_ms, bool hours) {
  const std::int64_t v = std::max<std::int64_t>(time_ms + offset_ms, 0);
  const std::int64_t seconds = v / 1000 % 60;
  if (hours) return fmt::format("[{}]", fmt::format("{}:{:02}:{:02}", v / 3'600'000, v / 1000 % 3600 / 60, seconds));
  return fmt::format("[{}]", fmt::format("{}:{:02}", v / 60'000, seconds));
}

std::string export_txt(const ExportDocument& document, const ExportRenderOptions& options) {
  if (document.segments.empty()) return {};
  const bool hours = uses_hours(document, options.offset_ms);
  if (options.speakers && !document.speakers.empty()) return speaker_paragraphs(document, options, hours);
  if (options.timestamps) return timed_lines(document, options, hours);
  return plain_paragraphs(document);
}

std::string render(const ExportDocument& document, ExportFormat format, const ExportRenderOptions& options) {
  switch (format) {
    case ExportFormat::Txt: return export_txt(document, options);
    case ExportFormat::Srt: return export_srt_cues(document, options);
    case ExportFormat::Vtt: return export_vtt_cues(document, options);
    case ExportFormat::Json: return json::export_transcript_json(document, options);
  }
  return {};
}

}  // namespace pipeline::transcript_export
