#pragma once
// A video's transcript: the recognised language and timed segments of text,
// each with its timed words and a confidence per word. Stored once per video
// as "transcript.json" ({"version":1,"language":...,"segments":[...]}) and
// read-only afterwards; the user's corrections live elsewhere. The artifact
// also names the speech model that made it ("model", after "version").
//
// Times are milliseconds from the start of the transcribed audio, whole
// multiples of 10; within a segment each word starts at or after the end of
// the one before and lasts at least 10 ms.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace pipeline::transcribe {

struct WordTimestamp {
  std::string word;  // without surrounding white space; punctuation attached
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  float probability = 0.0f;  // the lowest of the word's tokens, 0..1
  bool operator==(const WordTimestamp&) const = default;
};

struct Segment {
  std::string text;  // trimmed; may be empty
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::vector<WordTimestamp> words;  // may be empty
  bool operator==(const Segment&) const = default;
};

struct Transcript {
  std::string language;  // "english", or "unknown"
  std::vector<Segment> segments;
  // The speech model that made it ("whisper-tiny.en", "pocketsphinx-en-us",
  // ...): written into the artifact only, empty when not known.
  std::string model;
  // What the user is told about the transcript, written into the artifact
  // only: kNotEnglish, or empty.
  std::string notice;
  bool operator==(const Transcript&) const = default;
};

// What a reader needs to learn whether the file holds a finished
// transcription: its "version", 0 when absent.
struct TranscriptStamp {
  std::uint32_t version = 0;
  std::string model;   // empty when the file names none
  std::string notice;  // empty when the file has none
};

inline constexpr std::uint32_t kTranscriptVersion = 1;

// The built-in English model heard speech in another language: the words are
// its English guesses, and the user's multilingual model would hear it.
inline constexpr std::string_view kNotEnglish = "not_english";

// {"language","segments"}: the form the commands send.
error::Result<std::string> to_json(const Transcript& transcript);
// {"version",("model",)("notice",)...}: the artifact's body.
error::Result<std::string> file_json(const Transcript& transcript);
// Every key required, unknown keys skipped, a repeated key refused (Json errors).
error::Result<Transcript> from_json(std::string_view text);
error::Result<TranscriptStamp> stamp_from_json(std::string_view text);

}  // namespace pipeline::transcribe

namespace config::artifacts {

// Creates the folders and replaces the file through a temporary one.
error::Result<void> write_transcript(const std::filesystem::path& path, const pipeline::transcribe::Transcript& transcript);
// None when the file does not exist; Io for other read failures, Json naming the file for bad text.
error::Result<std::optional<pipeline::transcribe::Transcript>> read_transcript(const std::filesystem::path& path);

}  // namespace config::artifacts
