/*
 * Brings a video's stored speaker analysis up to date with its face tracks. The stage entry turns
 * a job into time ranges and hands them to ensure_active_speaker, which picks a scorer, plans
 * against the stored analysis and splits face tracks into those already scored and fresh ones.
 * Fresh tracks go through sound features, speech spans and score_ranges; their results join the
 * kept tracks, take their persons from the face analysis and are written back with the new
 * coverage. The face analysis must exist beforehand, and a failing step returns its error before
 * anything is written.
 */
#include "pipeline/active_speaker/stage.hpp"

#include <cstdio>
#include <mutex>
#include <optional>

#include "clients/ffmpeg_probe.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "error/try.hpp"
#include "pipeline/active_speaker/asd.hpp"
#include "pipeline/active_speaker/audio.hpp"
#include "pipeline/active_speaker/builtin.hpp"
#include "pipeline/coverage.hpp"
#include "pipeline/peaks.hpp"
#include "pipeline/stored_record.hpp"
#include "pipeline/transcribe/model.hpp"
#include "pipeline/analysis_ranges.hpp"

namespace pipeline::active_speaker {

namespace fs = std::filesystem;
using config::artifacts::ArtifactKind;

namespace {

// The error_code overload keeps a failing lookup from throwing; such a path counts as absent.
bool file_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Gives 0 when there is no peaks summary, so callers must read 0 as an unknown length and not as
// an empty video.
error::Result<std::int64_t> peaks_duration(std::string_view video_id) {
  BROLVEK_TRY(summary, config::artifacts::read_peaks_summary(
                           config::artifacts::video_artifact_path(video_id, ArtifactKind::PeaksSummary)));
  return *summary ? (*summary)->duration_ms : 0;
}

// One span per word; a segment without words gives its own span. None
// without a transcript (every frame then counts as speech).
error::Result<std::optional<SpeechWindows>> speech_spans(std::string_view video_id) {
  BROLVEK_TRY(transcript, config::artifacts::read_transcript(
                              config::artifacts::video_artifact_path(video_id, ArtifactKind::Transcript)));
  if (!*transcript) return std::optional<SpeechWindows>();
  SpeechWindows spans;
  for (const auto& segment : (*transcript)->segments) {
    // A segment with words adds only its words, so pauses between them stay outside the spans:
    // words at 0–400 and 900–1200 leave 400–900 uncovered.
    if (segment.words.empty()) spans.emplace_back(segment.start_ms, segment.end_ms);
    for (const auto& word : segment.words) spans.emplace_back(word.start_ms, word.end_ms);
  }
  return std::optional<SpeechWindows>(std::move(spans));
}

error::Result<audio::FeatureSet> audio_features(const fs::path& proxy, const fs::path& speech_wav, bool whole_video,
                                                const std::vector<TimeRange>& ranges, std::int64_t duration) {
  // An existing speech file wins even when only some ranges are wanted. Without it, partial ranges
  // are cut from the given media file, while a whole-video request fails.
  if (file_present(speech_wav)) return audio::features_from_wav(speech_wav);
  if (whole_video)
    return error::fail(error::active_speaker("speech audio not found: " + speech_wav.string() + " — run extract_audio first"));
  return audio::extract_features(proxy, ranges, duration);
}

void log_missing_model_once() {
  static std::once_flag logged;
  std::call_once(logged, [] {
    std::fprintf(stderr, "active_speaker: no lr_asd.onnx; faces are scored by the built-in scorer (voice owners "
                         "and mouth movement)\n");
  });
}

// Who talks when, for the built-in scorer. An unreadable diarize.json leaves
// the voices out (the mouth cue still scores).
error::Result<std::optional<config::artifacts::DiarizationAnalysis>> voices_of(std::string_view video_id) {
  auto diarized = config::artifacts::read_diarization(video_id);
  if (diarized) return diarized;
  // Only a Json error is forgiven here; any other kind of failure still stops the stage.
  if (diarized.error().kind != error::ErrorKind::Json) return error::fail(std::move(diarized.error()));
  return std::optional<config::artifacts::DiarizationAnalysis>();
}

// Scores by another scorer are not this one's: never kept, never mixed.
bool made_by(const SpeakerAnalysis& stored, std::string_view scorer) {
  if (stored.model == scorer) return true;
  // A string_view need not end in a null byte, so its length is passed along through %.*s.
  std::fprintf(stderr, "active_speaker: the stored analysis was made by %s; computing it again with %.*s\n",
               stored.model.c_str(), static_cast<int>(scorer.size()), scorer.data());
  return false;
}

}  // namespace

// A speaker track whose id matches no face track keeps the person it had.
void remap_person_ids(std::vector<SpeakerTrack>& tracks, const std::vector<faces::FaceTrack>& face_tracks) {
  for (auto& track : tracks)
    for (const auto& face : face_tracks)
      if (face.id == track.track_id) track.person_id = face.person_id;
}

// Takes the tracks by value so that the remap works on a private copy. Remapping touches only
// person ids, so comparing with the earlier copy shows whether a write is needed.
error::Result<bool> refresh_person_ids(std::string_view video_id, std::vector<SpeakerTrack> tracks,
                                       const std::vector<TimeRange>& covered,
                                       const std::vector<faces::FaceTrack>& face_tracks, std::string_view model) {
  const auto before = tracks;
  remap_person_ids(tracks, face_tracks);
  if (tracks == before) return false;
  BROLVEK_TRY_VOID(write_analysis(video_id, tracks, covered, model));
  return true;
}

error::Result<bool> ensure_active_speaker(std::string_view video_id, const fs::path& proxy, const fs::path& speech_wav,
                                          const std::vector<TimeRange>& requested, const ProgressFn& progress,
                                          std::int64_t input_offset_ms) {
  if (!file_present(proxy)) return error::fail(error::active_speaker("proxy video not found: " + proxy.string()));
  BROLVEK_TRY(faces, faces::read_faces(video_id));
  if (!*faces) return error::fail(error::active_speaker("no face analysis for video — run faces first"));
  const auto& face_tracks = (*faces)->tracks;
  AsdSettings settings;
  settings.input_offset_ms = input_offset_ms;

  BROLVEK_TRY(duration, peaks_duration(video_id));
  const fs::path model = config::assets::model_path(asd::kModelFile);
  const bool with_model = file_present(model);
  std::optional<config::artifacts::DiarizationAnalysis> voices;
  if (!with_model) {
    BROLVEK_TRY(read, voices_of(video_id));
    voices = std::move(*read);
  }
  // The built-in scorer's name is built from the model that made the voices, or from none. It is
  // both compared with the stored analysis and written into the new one, so the two uses must
  // share this one string.
  const std::string scorer = with_model ? std::string(kModelText)
                                        : builtin::scorer_name(voices ? std::optional<std::string_view>(voices->model)
                                                                      : std::nullopt);
  // The stored analysis has to pass both checks in the callback: made by the same scorer, and
  // covering its own tracks.
  BROLVEK_TRY(increment, stored_record::plan_increment<SpeakerAnalysis>(
      analysis_path(video_id), "active_speaker", requested, *duration, [&](const SpeakerAnalysis& stored) {
        return made_by(stored, scorer) && stored_record::covers_its_tracks(stored);
      }));
  // A reference into increment, which must therefore outlive every use below; only the kept tracks
  // are moved out of it.
  const auto& request = increment->request;
  const bool whole_video = request.whole_video;
  auto kept = increment->kept ? std::move(increment->kept->tracks) : std::vector<SpeakerTrack>{};

  // Fresh means no kept speaker track has the face's id: with 1 and 2 kept and faces 1, 2 and 3,
  // only 3 is scored.
  std::vector<faces::FaceTrack> fresh;
  for (const auto& face : face_tracks) {
    bool known = false;
    for (const auto& k : kept) known = known || k.track_id == face.id;
    if (!known) fresh.push_back(face);
  }
  // With no uncovered work left, a fresh track still needs scores, so the requested ranges are
  // used instead.
  const auto scoring = request.work.empty() ? requested : request.work;
  // An empty request with a known duration scores nothing: new face tracks
  // stay new rather than being stored as scored without scores.
  const bool nothing_to_score = !whole_video && scoring.empty();

  // New face tracks are scored over a covered request too, when they can be.
  if (request.step != coverage::Step::Analyse && (fresh.empty() || nothing_to_score)) {
    // Nothing needs scoring, but the face analysis may have regrouped persons since, so the ids
    // are still refreshed.
    if (request.step == coverage::Step::KeepStored)
      return refresh_person_ids(video_id, kept, request.kept_covered, face_tracks, scorer);
    // Stores an analysis without tracks for the requested ranges.
    BROLVEK_TRY_VOID(write_analysis(video_id, {}, requested, scorer));
    return true;
  }

  std::vector<SpeakerTrack> scored;
  // An Analyse step without fresh tracks skips this block but still reaches the write below, which
  // records the new coverage.
  if (!fresh.empty() && !nothing_to_score) {
    // Declared outside the inner block because score_ranges receives a pointer to it. The cues are
    // made from all face tracks, not just the fresh ones.
    std::optional<builtin::Cues> cues;
    if (!with_model) {
      log_missing_model_once();
      cues = builtin::make_cues(face_tracks, voices ? voices->segments : std::vector<config::artifacts::SegmentSpeaker>{});
    }
    // Off the proxy, the sound is the speech file, cut on the proxy's timeline.
    BROLVEK_TRY(features,
                audio_features(input_offset_ms > 0 ? speech_wav : proxy, speech_wav, whole_video, scoring, *duration));
    BROLVEK_TRY(spans, speech_spans(video_id));
    const auto ranges = whole_video ? std::nullopt : std::optional<std::vector<TimeRange>>(scoring);
    BROLVEK_TRY(result, score_ranges(model, fresh, proxy, *features, *duration, ranges, *spans, settings, progress,
                                     cues ? &*cues : nullptr));
    scored = std::move(*result);
  }
  auto tracks = std::move(kept);
  for (auto& t : scored) tracks.push_back(std::move(t));
  // Runs after the merge so that kept tracks also pick up current persons, not only the newly
  // scored ones.
  remap_person_ids(tracks, face_tracks);
  BROLVEK_TRY_VOID(write_analysis(video_id, tracks, coverage::covered_after(request), scorer));
  return true;
}

error::Result<bool> run_active_speaker_stage(db::Db& db, std::string_view video_id, std::string_view job_id,
                                             const fs::path& proxy, const fs::path& speech_wav,
                                             const ProgressFn& progress, std::int64_t input_offset_ms) {
  const std::int64_t duration = clients::ffmpeg::video_duration_ms(video_id, proxy);
  BROLVEK_TRY(ranges, analysis_ranges::job_ranges(db, video_id, job_id, duration));
  BROLVEK_TRY(written, ensure_active_speaker(video_id, proxy, speech_wav, *ranges, progress, input_offset_ms));
  // The result is inverted: ensure_active_speaker reports true for written, while the stage
  // reports true for skipped.
  return !*written;
}

}  // namespace pipeline::active_speaker
