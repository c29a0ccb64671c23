/*
 * Transcribes a video's audio and keeps two records of it: the transcript file and the database
 * row that sums it up. run_transcribe_stage first looks for a finished file; if there is one, it
 * only fills in a missing row from it. Otherwise transcribe_video recognises the audio, splits it
 * into sentences and writes the file, and then the row is replaced. The file comes before the row,
 * so a new video whose run stops in between can be completed from the file.
 */
#include "pipeline/transcribe/transcribe.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "error/text.hpp"
#include "error/try.hpp"
#include "pipeline/files.hpp"
#include "pipeline/peaks/stage.hpp"
#include "pipeline/transcribe/models.hpp"
#include "pipeline/transcribe/sentences.hpp"
#include "pipeline/transcribe/text.hpp"
#include "store/text.hpp"

namespace pipeline::transcribe {

namespace {

using config::artifacts::ArtifactKind;

constexpr std::size_t kPreviewChars = 280;

std::string preview_of(const Transcript& transcript) {
  std::string joined;
  for (const auto& segment : transcript.segments) {
    const auto text = store::text::trim(segment.text);
    if (text.empty()) continue;
    // Chinese and Japanese segments are written together.
    if (!joined.empty() && !error::text::joins_without_space(joined, text)) joined += ' ';
    joined.append(text);
    // Enough is joined by now to know that the preview must be cut, so the rest of a long
    // transcript is not read.
    if (store::text::length(joined) > kPreviewChars) break;
  }
  if (store::text::length(joined) <= kPreviewChars) return joined;
  // One character less than the limit leaves room for the ellipsis: 279 kept and 1 added make 280,
  // or fewer when trimming drops a space at the cut.
  const auto kept = store::text::prefix(joined, kPreviewChars - 1);
  return std::string(store::text::trim(kept)) + "\u2026";
}

// A finished transcription is a file whose version is not 0; anything else
// (missing, unreadable, no version) is transcribed again. So is speech the
// built-in English model found to be in another language once the user's
// multilingual model is there to hear it.
bool has_finished_transcript(std::string_view video_id) {
  auto bytes = config::artifacts::read_bytes(config::artifacts::video_artifact_path(video_id, ArtifactKind::Transcript));
  if (!bytes || !*bytes) return false;
  auto stamp = stamp_from_json(**bytes);
  if (!stamp || stamp->version == 0) return false;
  // A transcript with the kNotEnglish notice counts as finished only while models::choose still
  // picks an English-only model; with another notice, or none, it is finished whatever the model.
  return stamp->notice != kNotEnglish || models::choose(config::assets::model_path(kModelFile)).english_only;
}

}  // namespace

std::optional<std::string> transcript_notice(std::string_view video_id) {
  auto bytes = config::artifacts::read_bytes(config::artifacts::video_artifact_path(video_id, ArtifactKind::Transcript));
  if (!bytes || !*bytes) return std::nullopt;
  auto stamp = stamp_from_json(**bytes);
  if (!stamp || stamp->notice.empty()) return std::nullopt;
  return std::move(stamp->notice);
}

std::optional<i18n::Msg> notice_message(std::string_view notice) {
  if (notice != kNotEnglish) return std::nullopt;
  const auto model = config::assets::model_path(kModelFile);
  return i18n::with(i18n::with(i18n::msg("notice.notEnglish"), "file", model.filename().string()), "dir",
                    model.parent_path().string());
}

TranscriptStats transcript_summary(const Transcript& transcript) {
  TranscriptStats stats;
  stats.language = transcript.language;
  for (const auto& segment : transcript.segments) {
    // The latest end over all segments is taken, so the duration does not depend on their order.
    stats.duration_ms = std::max(stats.duration_ms, segment.end_ms);
    // A segment without word entries is counted by splitting its text on white space.
    stats.word_count += static_cast<std::uint32_t>(
        segment.words.empty() ? text::split_on_space(segment.text).size() : segment.words.size());
  }
  stats.segment_count = static_cast<std::uint32_t>(transcript.segments.size());
  stats.preview = preview_of(transcript);
  return stats;
}

error::Result<Transcript> transcribe_video(std::string_view video_id, const std::filesystem::path& wav_path,
                                           const whisper::ProgressFn& progress) {
  if (!files::exists(wav_path))
    return error::fail(error::transcribe(fmt::format("speech audio not found: {}", files::text(wav_path))));
  const auto model = config::assets::model_path(kModelFile);
  BROLVEK_TRY(recognised, whisper::transcribe_wav(model, wav_path, progress));
  Transcript transcript = sentences::split_sentences(std::move(*recognised));
  const auto path = config::artifacts::video_artifact_path(video_id, ArtifactKind::Transcript);
  BROLVEK_TRY_VOID(config::artifacts::write_transcript(path, transcript));
  // Comes last, so a failed recognition or write leaves the Diarize artifact in place.
  BROLVEK_TRY_VOID(config::artifacts::remove_artifact(video_id, ArtifactKind::Diarize));
  return transcript;
}

// Gives true when an existing transcript was kept and false when the audio was transcribed anew.
error::Result<bool> run_transcribe_stage(db::Db& db, std::string_view video_id, const std::filesystem::path& audio_dir,
                                         std::int64_t offset_ms, const whisper::ProgressFn& progress) {
  if (has_finished_transcript(video_id)) {
    BROLVEK_TRY(has_row, store::transcript::count_for_video(db, video_id));
    if (*has_row) return true;
    BROLVEK_TRY(stored, config::artifacts::read_transcript(
        config::artifacts::video_artifact_path(video_id, ArtifactKind::Transcript)));
    if (!*stored) return true;
    BROLVEK_TRY_VOID(store::transcript::insert_if_absent(db, video_id, transcript_summary(**stored), offset_ms));
    return true;
  }
  BROLVEK_TRY(transcript, transcribe_video(video_id, peaks::speech_wav_path(audio_dir, video_id), progress));
  // Replaces rather than inserts if absent, because a row from an earlier transcript may still be
  // there, as when speech marked kNotEnglish is heard again.
  BROLVEK_TRY_VOID(store::transcript::replace(db, video_id, transcript_summary(*transcript), offset_ms));
  return false;
}

}  // namespace pipeline::transcribe
