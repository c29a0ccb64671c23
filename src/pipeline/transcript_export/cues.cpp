#include "pipeline/transcript_export/cues.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>

#include "error/text.hpp"
#include "pipeline/captions/breaks.hpp"
#include "pipeline/transcribe/text.hpp"

namespace pipeline::transcript_export::cues {

namespace {

using error::text::length;

constexpr std::int64_t kMaxPauseMs = 1500;
constexpr std::int64_t kMaxCueMs = 7000;
constexpr std::int64_t kMinCueMs = 1000;
constexpr std::size_t kSentenceCueChars = 42;

char32_t first_char(std::string_view text) { return text.empty() ? 0 : error::text::decode(text, 0).value; }

char32_t last_char(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t at = text.size() - 1;
  // Back over continuation bytes to the start of the last character.
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return error::text::decode(text, at).value;
}

bool is_sentence_end(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U':' || c == U';' || c == U'\u2026';
}

// A cue that reached this length closes at the end of a sentence.
bool ends_sentence(std::string_view text) {
  return length(text) >= kSentenceCueChars && is_sentence_end(last_char(error::text::trim(text)));
}

// A segment without word times, cut into chunks of at most 84 characters.
std::vector<std::string> chunks_of(std::string_view text) {
  std::vector<std::string> chunks;
  std::size_t chars = 0;
  for (auto word : transcribe::text::split_on_space(text)) {
    const std::size_t word_chars = length(word);
    if (!chunks.empty() && chars + 1 + word_chars <= kMaxCueChars) {
      chunks.back() += ' ';
      chunks.back() += word;
      chars += 1 + word_chars;
    } else {
      chunks.emplace_back(word);
      chars = word_chars;
    }
  }
  return chunks;
}

// The segment's time shared among its chunks by their character counts.
void add_chunk_pieces(const ExportSegment& segment, std::vector<CuePiece>& pieces) {
  const auto chunks = chunks_of(segment.text);
  const std::int64_t span = std::max<std::int64_t>(segment.end_ms - segment.start_ms, 0);
  std::int64_t total = 0;
  for (const auto& chunk : chunks) total += static_cast<std::int64_t>(length(chunk));
  if (total == 0) total = 1;
  std::int64_t before = 0;
  for (const auto& chunk : chunks) {
    const std::int64_t after = before + static_cast<std::int64_t>(length(chunk));
    pieces.push_back({chunk, segment.speaker_id, segment.start_ms + before * span / total,
                      segment.start_ms + after * span / total});
    before = after;
  }
}

using CueLimit = std::function<std::size_t(const SubtitleCue&)>;

void settle_end_times(std::vector<SubtitleCue>& cues) {
  for (std::size_t i = 0; i < cues.size(); ++i) {
    auto& cue = cues[i];
    std::int64_t end = std::max(cue.end_ms, cue.start_ms + kMinCueMs);
    if (i + 1 < cues.size() && cues[i + 1].start_ms < end) end = cues[i + 1].start_ms;
    cue.end_ms = std::max(end, cue.start_ms);
  }
}

bool opens_new_cue(const SubtitleCue& cue, const CuePiece& piece, std::int64_t latest_end, const CueLimit& limit) {
  return piece.speaker_id != cue.speaker_id || piece.start_ms - latest_end > kMaxPauseMs ||
         piece.end_ms - cue.start_ms > kMaxCueMs || length(join_words(cue.text, piece.text)) > limit(cue) ||
         ends_sentence(cue.text);
}

std::vector<SubtitleCue> group_cues(const std::vector<CuePiece>& pieces, const CueLimit& limit) {
  std::vector<SubtitleCue> cues;
  // The latest end of every piece taken so far, in any cue.
  std::int64_t latest_end = std::numeric_limits<std::int64_t>::min();
  for (const auto& piece : pieces) {
    if (cues.empty() || opens_new_cue(cues.back(), piece, latest_end, limit)) {
      const bool changed = cues.empty() || cues.back().speaker_id != piece.speaker_id;
      cues.push_back({piece.text, piece.speaker_id, piece.start_ms, piece.end_ms, changed});
    } else {
      auto& cue = cues.back();
      cue.text = join_words(cue.text, piece.text);
      cue.end_ms = std::max(cue.end_ms, piece.end_ms);
    }
    latest_end = std::max(latest_end, piece.end_ms);
  }
  settle_end_times(cues);
  return cues;
}

// Byte offset of the code point at index `chars`.
std::size_t byte_offset(std::string_view text, std::size_t chars) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < chars && at < text.size(); ++i) at += error::text::decode(text, at).size;
  return at;
}

// A place a cue may wrap: a space, which the break replaces, or a place
// inside a Chinese or Japanese word, written without spaces, where a line
// may break (never before a closing mark or small kana, never after an
// opening mark).
struct LineBreak {
  std::size_t at = 0;       // code points before the break
  std::size_t dropped = 0;  // 1 for a space
};

std::vector<LineBreak> line_breaks(std::string_view text) {
  std::vector<LineBreak> breaks;
  std::size_t index = 0;
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = std::min(text.find(' ', start), text.size());
    const auto pieces = captions::break_word(text.substr(start, end - start));
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      if (k > 0) breaks.push_back({index, 0});
      index += length(pieces[k]);
    }
    if (end == text.size()) break;
    breaks.push_back({index++, 1});
    start = end + 1;
  }
  return breaks;
}

}  // namespace

bool starts_with_closing_punctuation(std::string_view text) {
  switch (first_char(text)) {
    case U'!': case U',': case U'.': case U';': case U'?': case U':': case U'%': case U')': case U']': case U'}':
    case U'\u2026': case U'\'': case U'\u2019': return true;
    default: return false;
  }
}

std::string join_words(std::string_view text, std::string_view piece) {
  if (piece.empty()) return std::string(text);
  if (text.empty()) return std::string(piece);
  std::string out(text);
  if (!starts_with_closing_punctuation(piece) && !error::text::joins_without_space(text, piece)) out += ' ';
  out += piece;
  return out;
}

std::vector<CuePiece> build_cues(const std::vector<ExportSegment>& segments) {
  std::vector<CuePiece> pieces;
  for (const auto& segment : segments) {
    if (segment.words.empty()) {
      add_chunk_pieces(segment, pieces);
      continue;
    }
    for (const auto& word : segment.words) {
      // A word without a span of its own is timed like its segment.
      const bool timed = word.end_ms > word.start_ms;
      pieces.push_back({word.text, segment.speaker_id, timed ? word.start_ms : segment.start_ms,
                        timed ? word.end_ms : segment.end_ms});
    }
  }
  return pieces;
}

std::vector<SubtitleCue> srt_cues(const ExportDocument& document, bool labels_on) {
  return group_cues(build_cues(document.segments), [&](const SubtitleCue& cue) -> std::size_t {
    if (!labels_on || !cue.speaker_changed || !cue.speaker_id) return kMaxCueChars;
    // "Name: " shares the cue's 84 characters.
    const std::size_t name = length(speaker_name(document, *cue.speaker_id));
    return name > kMaxCueChars - 2 ? 0 : kMaxCueChars - 2 - name;
  });
}

std::vector<SubtitleCue> vtt_cues(const ExportDocument& document) {
  return group_cues(build_cues(document.segments), [](const SubtitleCue&) { return kMaxCueChars; });
}

std::string wrap_cue_text(std::string_view text) {
  const std::size_t n = length(text);
  if (n <= kMaxLineChars) return std::string(text);
  const auto breaks = line_breaks(text);
  if (breaks.empty()) return std::string(text);
  const std::size_t mid = n / 2;
  auto distance = [&](const LineBreak& b) { return b.at > mid ? b.at - mid : mid - b.at; };
  auto nearest = [&](auto fits) -> std::optional<LineBreak> {
    std::optional<LineBreak> best;
    for (const auto& b : breaks) {
      if (fits(b) && (!best || distance(b) < distance(*best))) best = b;
    }
    return best;
  };
  auto split = nearest([&](const LineBreak& b) { return b.at <= kMaxLineChars && n - b.at - b.dropped <= kMaxLineChars; });
  if (!split) split = nearest([](const LineBreak&) { return true; });
  const std::size_t at = byte_offset(text, split->at);
  return std::string(text.substr(0, at)) + "\n" + std::string(text.substr(at + split->dropped));
}

}  // namespace pipeline::transcript_export::cues

namespace pipeline::transcript_export {

namespace {

std::string stamp(std::int64_t time_ms, std::int64_t offset_ms, char separator) {
  const std::int64_t v = std::max<std::int64_t>(time_ms + offset_ms, 0);
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", v / 3'600'000, v / 1000 % 3600 / 60, v / 1000 % 60, separator,
                     v % 1000);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string escape_vtt(std::string text) {
  text = replace_all(std::move(text), "&", "&amp;");
  text = replace_all(std::move(text), "<", "&lt;");
  return replace_all(std::move(text), ">", "&gt;");
}

// "<i>", "</font>", "<font color=red>": a tag a SubRip player would act on.
bool opens_tag(std::string_view text, std::size_t at) {
  if (text[at] != '<') return false;
  std::size_t name = at + 1;
  if (name < text.size() && text[name] == '/') ++name;
  if (name >= text.size() || !std::isalpha(static_cast<unsigned char>(text[name]))) return false;
  const std::size_t end = text.find_first_of("<>", name);
  return end != std::string_view::npos && text[end] == '>';
}

// "{\an8}", "{\i1}", "{y:i}": a style override in braces.
bool opens_override(std::string_view text, std::size_t at) {
  if (text[at] != '{' || text.find('}', at) == std::string_view::npos) return false;
  const auto code = text.substr(at + 1);
  return code.starts_with('\\') ||
         (code.size() > 1 && std::isalpha(static_cast<unsigned char>(code[0])) && code[1] == ':');
}

// SubRip has no escapes, yet players read tags and brace overrides in its
// text. A word joiner (U+2060: no width, no line break) after the opening
// character leaves such markup showing as the characters it is made of.
std::string escape_srt(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    out += text[at];
    if (opens_tag(text, at) || opens_override(text, at)) out += "\u2060";
  }
  return out;
}

bool labels_on(const ExportDocument& document, const ExportRenderOptions& options) {
  return options.speakers && !document.speakers.empty();
}

}  // namespace

std::string export_srt_cues(const ExportDocument& document, const ExportRenderOptions& options) {
  const bool labels = labels_on(document, options);
  std::string out;
  std::size_t number = 0;
  for (const auto& cue : cues::srt_cues(document, labels)) {
    std::string text = cue.text;
    if (labels && cue.speaker_changed && cue.speaker_id) {
      text = fmt::format("{}: {}", speaker_name(document, *cue.speaker_id), cue.text);
    }
    out += fmt::format("{}\n{} --> {}\n{}\n\n", ++number, stamp(cue.start_ms, options.offset_ms, ','),
                       stamp(cue.end_ms, options.offset_ms, ','), escape_srt(cues::wrap_cue_text(text)));
  }
  return out;
}

std::string export_vtt_cues(const ExportDocument& document, const ExportRenderOptions& options) {
  const bool labels = labels_on(document, options);
  std::string out = "WEBVTT\n\n";
  for (const auto& cue : cues::vtt_cues(document)) {
    std::string voice;
    if (labels && cue.speaker_id) {
      std::string name = speaker_name(document, *cue.speaker_id);
      std::erase_if(name, [](char c) { return c == '&' || c == '<' || c == '>'; });
      voice = fmt::format("<v {}>", name);
    }
    out += fmt::format("{} --> {}\n{}{}\n\n", stamp(cue.start_ms, options.offset_ms, '.'),
                       stamp(cue.end_ms, options.offset_ms, '.'), voice, escape_vtt(cues::wrap_cue_text(cue.text)));
  }
  return out;
}

}  // namespace pipeline::transcript_export
