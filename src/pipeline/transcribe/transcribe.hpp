#pragma once
// The "transcribe" stage: recognises the speech WAV of a video, cuts the
// result at sentence ends, stores it as the video's "transcript.json"
// (through a temporary file) and drops the video's "diarize.json", whose
// per-segment speakers belonged to the transcript before. The stage's arm
// skips a video whose transcript file carries a version, storing its summary
// row when the video has none, and otherwise stores the new summary in place
// of the old.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "error/error.hpp"
#include "i18n/msg.hpp"
#include "pipeline/transcribe/model.hpp"
#include "pipeline/transcribe/whisper.hpp"
#include "store/transcript.hpp"

namespace pipeline::transcribe {

inline constexpr std::string_view kModelFile = "ggml-large-v3-turbo-q5_0.bin";

// What the video's transcript row keeps: language, preview (at most 280
// characters), duration (the largest segment end), segment and word counts.
using TranscriptStats = store::transcript::NewTranscript;

TranscriptStats transcript_summary(const Transcript& transcript);

// "speech audio not found: {}" when the WAV is not there; the recogniser's
// errors unchanged; Io or Json when the artifact cannot be written.
error::Result<Transcript> transcribe_video(std::string_view video_id, const std::filesystem::path& wav_path,
                                           const whisper::ProgressFn& progress);

// What the video's transcript tells the user (kNotEnglish); none when it
// tells nothing or cannot be read.
std::optional<std::string> transcript_notice(std::string_view video_id);

// A notice as the user reads it, naming the speech model file that would hear
// the language and its folder; none for a notice this build does not know.
std::optional<i18n::Msg> notice_message(std::string_view notice);

// The stage arm's body; true when skipped. `offset_ms` is where the
// transcribed audio begins in the source.
error::Result<bool> run_transcribe_stage(db::Db& db, std::string_view video_id, const std::filesystem::path& audio_dir,
                                         std::int64_t offset_ms, const whisper::ProgressFn& progress);

}  // namespace pipeline::transcribe
