/*
 * Carries a job from planned clips to stored rows. run_score_stage loads the plan and transcript,
 * settles the clip edges, has the clips judged, ranks them and writes the rows. The order matters:
 * the judge's text, the loudness and the stored times all derive from the settled ranges. Missing
 * peaks or silences weaken the result without stopping the stage, while a missing plan with no
 * candidates, or a failed read of either, ends it.
 */
#include "pipeline/score/stage.hpp"

#include <cmath>

#include <fmt/format.h>

#include "config/artifacts.hpp"
#include "error/try.hpp"
#include "pipeline/cuts.hpp"
#include "pipeline/detect/stage.hpp"
#include "pipeline/peaks.hpp"
#include "store/video.hpp"

namespace pipeline::score {

namespace {

constexpr std::size_t kClipsPerUnknownLength = 30;
constexpr double kSecondsPerClip = 150.0;
constexpr std::size_t kFewestKept = 5;

// The video's silences; none when its peaks summary is missing or unreadable.
std::vector<pipeline::peaks::SilenceSpan> read_silences(std::string_view video_id) {
  // A read error and an absent summary both give an empty list, so edges are then settled without
  // silences.
  auto summary = config::artifacts::read_peaks_summary(
      config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::PeaksSummary));
  if (!summary || !*summary) return {};
  return std::move((*summary)->silence_spans);
}

// The edit plan, else the candidates played whole.
error::Result<std::vector<EditedClip>> planned_clips(std::string_view video_id, std::string_view job_id) {
  // An absent plan leads to the candidates, but a plan that fails to read is returned as an error,
  // so a damaged plan is not silently replaced by uncut candidates.
  BROLVEK_TRY(plan, pipeline::edit::read_edit_plan(video_id, job_id));
  if (*plan) return std::move(**plan);
  BROLVEK_TRY(candidates, pipeline::detect::read_candidates(video_id, job_id));
  if (!*candidates)
    return error::fail(error::score("no edit plan and no candidate artifact \u2014 run detect first"));
  return plain_edit_plan(std::move(**candidates));
}

}  // namespace

std::vector<EditedClip> plain_edit_plan(std::vector<pipeline::detect::ClipCandidate> candidates) {
  std::vector<EditedClip> clips;
  clips.reserve(candidates.size());
  for (auto& c : candidates) {
    EditedClip clip;
    clip.segments = {{c.start_ms, c.end_ms}};
    clip.title = std::move(c.title);
    clip.reason = std::move(c.reason);
    clips.push_back(std::move(clip));
  }
  return clips;
}

// For 1000 s, 1000 / 150 = 6.67 rounds to 7. For 375 s, 2.5 rounds to 3 and is raised to 5. An
// explicit max_clips skips the length rule, so it may go below 5 or above 30.
std::size_t keep_count(std::optional<std::uint32_t> max_clips, std::optional<double> duration_secs) {
  if (max_clips) return *max_clips == 0 ? 1 : std::min<std::size_t>(*max_clips, kMaxKeep);
  const double duration = duration_secs.value_or(0.0);
  // Written as a negation so that NaN lands here too, along with zero, negative and absent
  // lengths.
  if (!(duration > 0)) return kClipsPerUnknownLength;
  const double rounded = std::round(duration / kSecondsPerClip);  // halves away from zero
  // The comparison comes before the cast because converting a double too large for size_t is
  // undefined; a huge or infinite length takes the limit instead.
  const auto per_length = rounded >= static_cast<double>(kClipsPerUnknownLength)
                              ? kClipsPerUnknownLength
                              : static_cast<std::size_t>(std::max(rounded, 0.0));
  return std::clamp(per_length, kFewestKept, kClipsPerUnknownLength);
}

std::vector<store::clip::Clip> clip_rows(std::vector<ScoredClip> clips, std::string_view video_id,
                                         std::string_view job_id) {
  std::vector<store::clip::Clip> rows;
  rows.reserve(clips.size());
  for (auto& scored : clips) {
    store::clip::Clip row;
    row.video_id = std::string(video_id);
    row.job_id = std::string(job_id);
    row.title = std::move(scored.clip.title);
    row.description = std::move(scored.clip.reason);
    row.score = scored.score;
    // Must run before the segments are moved out on the next line, or the span would be computed
    // from an emptied list.
    std::tie(row.start_ms, row.end_ms) = clip_span(scored.clip);
    row.segments = std::move(scored.clip.segments);
    row.edit = std::move(scored.clip.decisions);
    row.status = "detected";
    rows.push_back(std::move(row));
  }
  return rows;
}

void settle_clip_edges(std::vector<EditedClip>& clips, const pipeline::transcribe::Transcript& transcript,
                       const std::vector<pipeline::peaks::SilenceSpan>& silences,
                       std::optional<std::int64_t> media_end_ms) {
  // Flattens the words of all segments into one list, so an edge is checked against the whole
  // transcript and not just the segment it falls in.
  std::vector<domain::time_range::TimeRange> words;
  for (const auto& segment : transcript.segments)
    for (const auto& word : segment.words) words.push_back({word.start_ms, word.end_ms});
  const auto window = cuts::snap_window_ms();
  for (auto& clip : clips) clip.segments = cuts::settle_edges(clip.segments, silences, words, window, media_end_ms);
}

// Peaks are optional for the stage: each failure here gives none, and ranking then keeps the
// judge's scores unblended.
std::optional<PeaksView> read_peaks_view(std::string_view video_id) {
  const auto path = config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::Peaks);
  if (path.empty() || !config::artifacts::artifact_exists(video_id, config::artifacts::ArtifactKind::Peaks))
    return std::nullopt;
  auto data = pipeline::peaks::read_peaks(path);
  if (!data) return std::nullopt;
  return PeaksView{std::move(data->peaks), data->hop_ms};
}

error::Result<void> run_score_stage(db::Db& db, std::string_view video_id, std::string_view job_id,
                                    const domain::pipeline_config::DetectionConfig& detection,
                                    const domain::model_config::ModelConfig& model,
                                    clients::llm::SharedServerSlot& slot, const progress::ProgressFn& progress) {
  BROLVEK_TRY(clips, planned_clips(video_id, job_id));
  BROLVEK_TRY(transcript, pipeline::detect::require_transcript(video_id, error::score));
  const auto peaks = read_peaks_view(video_id);
  // The peaks cover the media the clips are cut from, to a hop.
  const auto media_end_ms =
      peaks ? std::optional<std::int64_t>(static_cast<std::int64_t>(peaks->peaks.size()) * peaks->hop_ms) : std::nullopt;
  // Settled before judging, so that words the edges move past don't count for or against a clip.
  // The media end is frames times hop: 12000 peaks at 50 ms give 600000 ms.
  settle_clip_edges(*clips, *transcript, read_silences(video_id), media_end_ms);
  BROLVEK_TRY(target, clients::llm::resolve_model(db, model));
  const model_stage::ModelRun run{fmt::format("brolvek-score-{}", job_id), std::move(*target), &slot, std::nullopt};
  BROLVEK_TRY(scores, score_clips(run, *transcript, *clips, ScoreSettings{}, progress));

  std::vector<ScoredClip> scored;
  // Pairs clip and score by index, which holds because score_clips returns scores in clip order.
  // The clips are moved out, so the plan must not be read after this loop.
  for (std::size_t i = 0; i < std::min(clips->size(), scores->size()); ++i)
    scored.push_back({std::move((*clips)[i]), (*scores)[i]});
  BROLVEK_TRY(source, store::video::source_info(db, video_id));
  // Two clips may share up to half of their combined span before the lower one is dropped.
  const RankOptions options{keep_count(detection.max_clips, source->duration_secs), 0.5f};
  auto rows = clip_rows(rank_clips(std::move(scored), options, peaks), video_id, job_id);
  BROLVEK_TRY_VOID(store::clip::replace_for_job(db, video_id, job_id, rows));
  // score_clips reports nothing for an empty plan, so this closes the progress in that case too.
  if (progress) progress(1.0);
  return {};
}

}  // namespace pipeline::score
