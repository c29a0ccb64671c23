/*
 * Brings the stored face analysis of a video up to date for the requested ranges and serves follow
 * paths from it. ensure_faces plans what is left to do, has analyse_ranges detect, track, score
 * and group faces in that part, then merges the result with the kept tracks, joins tracks across
 * range edges and writes the record. Model, measure and tracker revision are stored with the
 * tracks, and the next run compares them before building on the record. Reading goes from
 * get_faces_range through the stored shot cuts to the follow paths.
 */
#include "pipeline/faces/stage.hpp"

#include <algorithm>
#include <cmath>

#include "clients/ffmpeg_probe.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "error/try.hpp"
#include "pipeline/coverage.hpp"
#include "pipeline/faces/models.hpp"
#include "pipeline/faces/persons.hpp"
#include "pipeline/faces/smooth.hpp"
#include "pipeline/faces/track.hpp"
#include "pipeline/shots.hpp"
#include "pipeline/stored_record.hpp"
#include "pipeline/analysis_ranges.hpp"

namespace pipeline::faces {

namespace fs = std::filesystem;

namespace {

// The stored cuts; a shots file that no longer decodes is passed over (the
// shots stage analyses it again), so faces are tracked without cuts.
error::Result<std::vector<std::int64_t>> stored_shot_cuts(std::string_view video_id) {
  BROLVEK_TRY(stored, stored_record::read_or_redo<shots::ShotAnalysis>(
      config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::Shots), "faces"));
  // Without a stored shots record the list is empty, which means no cuts and not a failure.
  return *stored ? std::move((*stored)->cuts) : std::vector<std::int64_t>{};
}

// The start of each range is added as a cut, because the samples jump in time there. The result is
// ascending and free of duplicates, whatever order the cuts came in.
std::vector<std::int64_t> cut_set(std::vector<std::int64_t> cuts, const std::optional<std::vector<TimeRange>>& ranges) {
  if (ranges)
    for (const auto& r : *ranges) cuts.push_back(r.start_ms);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

// Where this run's ranges begin and end: a stored range or another of this
// run's may touch each of them.
std::vector<std::int64_t> range_boundaries(const std::vector<TimeRange>& ranges) {
  std::vector<std::int64_t> points;
  for (const auto& r : ranges) {
    points.push_back(r.start_ms);
    points.push_back(r.end_ms);
  }
  // Touching ranges share a point, which is kept once: 0 to 1000 and 1000 to 2000 give 0, 1000,
  // 2000.
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

// The ranges cut at `end_ms`; those that start there or later are dropped.
std::vector<TimeRange> ranges_before(const std::vector<TimeRange>& ranges, std::int64_t end_ms) {
  std::vector<TimeRange> kept;
  for (auto r : ranges) {
    // With an end of 5000, a range from 4000 to 6000 becomes 4000 to 5000, and one from 5000 to
    // 7000 turns out empty and is dropped.
    r.end_ms = std::min(r.end_ms, end_ms);
    if (r.end_ms > r.start_ms) kept.push_back(r);
  }
  return kept;
}

float aspect_of(const clients::ffmpeg::ProbeInfo& info) {
  // Unknown dimensions count as a square picture, which also avoids dividing by zero.
  if (info.width == 0 || info.height == 0) return 1.0f;
  return static_cast<float>(info.width) / static_cast<float>(info.height);
}

}  // namespace

// The end of the stretch that has pictures, on the timeline of the ranges, which starts
// `input_offset_ms` into the proxy.
std::int64_t sampled_end_ms(const clients::ffmpeg::ProbeInfo& proxy, std::int64_t duration_ms,
                            std::int64_t input_offset_ms) {
  // A missing or NaN picture length leaves the given duration as the end.
  if (!(proxy.video_duration_secs > 0)) return duration_ms;
  // Rounded down so as not to reach past the last picture: 10.0239 s with an offset of 500 ms
  // gives 10023 - 500 = 9523.
  const auto picture_end = static_cast<std::int64_t>(std::floor(proxy.video_duration_secs * 1000.0)) - input_offset_ms;
  // A duration of 0 or less is unknown and must not win the minimum.
  return duration_ms > 0 ? std::min(duration_ms, picture_end) : picture_end;
}

float proxy_aspect(const fs::path& proxy) {
  auto info = clients::ffmpeg::probe_info(clients::ffmpeg::lossy_utf8(proxy.string()));
  return info ? aspect_of(*info) : 1.0f;
}

// Runs detection, tracking, smoothing, scoring and grouping, and returns tracks that carry their
// embeddings; nothing is stored here. Without `ranges` the whole video is analysed.
error::Result<std::vector<FaceTrack>> analyse_ranges(const fs::path& detector_model, const FacesOptions& options,
                                                     const fs::path& embedder_model, const PersonMeasure& measure,
                                                     const fs::path& proxy, std::int64_t duration_ms,
                                                     const CutsFn& shot_cuts,
                                                     const std::optional<std::vector<TimeRange>>& ranges,
                                                     const ProgressFn& progress) {
  BROLVEK_TRY(samples, detect_ranges(detector_model, options, embedder_model, proxy, duration_ms, ranges, progress));
  // Asked for only after detection, so the cuts may still be in the making while frames are
  // sampled; a failure here ends the run.
  BROLVEK_TRY(cuts, shot_cuts());
  auto tracks =
      track::build_tracks(samples->frames, cut_set(track::cuts_as_sampled(*cuts, options.sample_fps), ranges), options);
  const auto step = grid_step_ms(options.sample_fps);
  for (auto& t : tracks) t.path = smooth::smooth_path(t.observations, step, options.smoothing);
  // Must precede assign_persons, which adds up these scores to find the primary person.
  smooth::score_primary(tracks);
  auto embeddings = track_embeddings(tracks, samples->embeddings, samples->carried, measure);
  assign_persons(tracks, embeddings, measure);
  // Moved only after the grouping has read them. Later merges and joins rely on the embedding held
  // in the track, as the per-face tables end with this run.
  for (std::size_t i = 0; i < tracks.size(); ++i) tracks[i].embedding = std::move(embeddings[i]);
  progress(1.0);
  return tracks;
}

error::Result<void> write_faces(std::string_view video_id, const std::vector<FaceTrack>& tracks,
                                const std::vector<TimeRange>& covered, std::string_view model,
                                const PersonMeasure& measure) {
  return stored_record::write(faces_path(video_id),
                              FaceAnalysis{std::string(video_id), std::string(model), kSampleFps, tracks, covered,
                                           measure.distance, measure.threshold, kTrackerRevision});
}

// Whether a stored record can be built upon. Its tracks and embeddings are comparable with new
// ones only under the same model, tracker revision and person measure, threshold included.
bool stored_analysis_usable(const FaceAnalysis& stored, std::string_view model, const PersonMeasure& measure,
                            std::int64_t duration_ms) {
  if (stored.model != model || stored.tracker != kTrackerRevision) return false;
  if (PersonMeasure{stored.person_distance, stored.person_threshold} != measure) return false;
  if (!stored_record::covers_its_tracks(stored)) return false;
  // Coverage reaching past a known duration does not fit this video: a range ending at 60500 fails
  // against a duration of 60000.
  if (duration_ms > 0)
    for (const auto& r : stored.covered)
      if (r.end_ms > duration_ms) return false;
  return true;
}

// Returns true when a record was written and false when the stored one already suffices. Errors
// before the final write leave the stored tracks unreplaced by this function.
error::Result<bool> ensure_faces(std::string_view video_id, const fs::path& proxy,
                                 const std::vector<TimeRange>& requested, const ProgressFn& progress,
                                 const CutsReady& cuts_ready, std::int64_t input_offset_ms) {
  std::error_code ec;
  // The overload with an error code reports a file system failure as a missing proxy instead of
  // throwing.
  if (!fs::exists(proxy, ec)) return error::fail(error::faces("proxy video not found: " + proxy.string()));
  // An unknown duration is probed, so whole-video mode is left for proxies
  // that cannot be probed at all.
  const std::int64_t duration = clients::ffmpeg::video_duration_ms(video_id, proxy);
  const auto detector_model = config::assets::model_path(std::string(kDetectorFile));
  const auto embedder_model = config::assets::model_path(std::string(kEmbedderFile));
  const std::string model = model_text(detector_model, embedder_model);
  const PersonMeasure measure = person_measure(embedder_kind(embedder_model));
  const auto usable = [&](const FaceAnalysis& stored) {
    return stored_analysis_usable(stored, model, measure, duration);
  };
  BROLVEK_TRY(increment,
              stored_record::plan_increment<FaceAnalysis>(faces_path(video_id), "faces", requested, duration, usable));
  const auto& request = increment->request;
  if (request.step == coverage::Step::KeepStored) return false;
  // The request is recorded as covered with no tracks, and neither model is run.
  if (request.step == coverage::Step::RecordRequest) {
    BROLVEK_TRY_VOID(write_faces(video_id, {}, requested, model, measure));
    return true;
  }
  std::vector<std::int64_t> shot_cuts;  // kept for joining tracks across range boundaries
  // Called from within analyse_ranges. Besides returning the cuts it leaves a copy in `shot_cuts`,
  // which is therefore filled only once analyse_ranges has come back.
  auto cuts = [&]() -> error::Result<std::vector<std::int64_t>> {
    // A `cuts_ready` that returns false stops the stage before the shots are read.
    if (cuts_ready && !cuts_ready()) return error::fail(error::faces("faces stage interrupted"));
    auto read = stored_shot_cuts(video_id);
    if (read) {
      shot_cuts = *read;
      // join_at_boundaries searches the cuts by bisection and needs them ascending; the returned
      // list is sorted later by cut_set.
      std::sort(shot_cuts.begin(), shot_cuts.end());
    }
    return read;
  };
  FacesOptions options;
  const auto probed = clients::ffmpeg::probe_info(clients::ffmpeg::lossy_utf8(proxy.string()));
  options.aspect = probed ? aspect_of(*probed) : 1.0f;
  options.input_offset_ms = input_offset_ms;
  // A picture that stops before the sound has no frames to sample after it.
  const auto end = probed ? sampled_end_ms(*probed, duration, input_offset_ms) : duration;
  // No value means the whole video, whereas an empty list means that no range is left before the
  // picture's end; the two must not be confused.
  const auto ranges = request.whole_video ? std::nullopt
                                          : std::optional<std::vector<TimeRange>>(ranges_before(request.work, end));
  BROLVEK_TRY(fresh,
              analyse_ranges(detector_model, options, embedder_model, measure, proxy, end, cuts, ranges, progress));
  // A whole-video run sees every stored face again: its tracks replace the stored ones.
  const bool merge = increment->kept && !increment->kept->tracks.empty();
  auto tracks = merge ? merge_tracks(std::move(increment->kept->tracks), std::move(*fresh), measure) : std::move(*fresh);
  // Joining comes after the merge so that a fresh track can continue a stored one or lead into it.
  // The boundaries come from the untrimmed work ranges, whose edges are where other ranges may
  // touch. A whole-video run has no such edges.
  if (!request.whole_video)
    tracks = join_at_boundaries(std::move(tracks), range_boundaries(request.work),
                                track::cuts_as_sampled(shot_cuts, options.sample_fps), options, measure);
  // Coverage follows from the request and not from the trimmed ranges.
  BROLVEK_TRY_VOID(write_faces(video_id, tracks, coverage::covered_after(request), model, measure));
  return true;
}

// The duration is measured first because the job's ranges are worked out against it.
error::Result<bool> ensure_job_faces(db::Db& db, std::string_view video_id, std::string_view job_id,
                                     const fs::path& proxy, const ProgressFn& progress, const CutsReady& cuts_ready,
                                     std::int64_t input_offset_ms) {
  const std::int64_t duration = clients::ffmpeg::video_duration_ms(video_id, proxy);
  BROLVEK_TRY(ranges, analysis_ranges::job_ranges(db, video_id, job_id, duration));
  return ensure_faces(video_id, proxy, *ranges, progress, cuts_ready, input_offset_ms);
}

error::Result<std::vector<FollowPath>> follow_paths_in_range(const FaceAnalysis& analysis, std::string_view video_id,
                                                             std::int64_t start_ms, std::int64_t end_ms) {
  BROLVEK_TRY(shots, shots::read_shots(video_id));
  // Without a shots record the paths are built as if the video had no cuts.
  const auto cuts = *shots ? (*shots)->cuts : std::vector<std::int64_t>{};
  // The tolerated gap follows the sampling rate stored with the analysis, which its observations
  // were made at.
  return build_follow_paths(analysis.tracks, start_ms, end_ms, cuts, gap_tolerance_ms(analysis.sample_fps));
}

error::Result<std::vector<FollowPath>> get_faces_range(std::string_view video_id, std::int64_t start_ms,
                                                       std::int64_t end_ms) {
  BROLVEK_TRY(stored, read_faces(video_id));
  // A video not analysed yet gives an empty list; only a failed read is an error.
  if (!*stored) return std::vector<FollowPath>{};
  return follow_paths_in_range(**stored, video_id, start_ms, end_ms);
}

}  // namespace pipeline::faces
