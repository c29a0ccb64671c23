#pragma once
// The faces stage: turns a video's working proxy into its "faces.json" —
// the face tracks of the analysed ranges with their paths, embeddings,
// persons and primary flag, the ranges covered and the models that made
// them. Incremental: only the parts of a request not yet covered are
// analysed, and the new tracks are merged into the stored ones; the file is
// rewritten once, at the end of a run that succeeded. A stored file that no
// longer decodes is reported with its path and analysed again; one made by
// other models, or covering time past the video's end, is analysed again
// from scratch, never merged. Also answers the follow paths of a window.
//
// Runs on the caller's thread (the job's, or the editor's analysis thread,
// both holding the single-operation slot); only the sampling is parallel.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "clients/ffmpeg_probe.hpp"
#include "db/db.hpp"
#include "error/error.hpp"
#include "pipeline/faces/follow.hpp"
#include "pipeline/faces/model.hpp"
#include "pipeline/faces/stream.hpp"

namespace pipeline::faces {

// Asked once the frames are sampled, before the stored shot cuts are read:
// the job's stage waits there for its shot detection, which runs beside the
// sampling. False stops the run as interrupted.
using CutsReady = std::function<bool()>;
// The shot cuts a run tracks across, asked once its frames are sampled.
using CutsFn = std::function<error::Result<std::vector<std::int64_t>>()>;

// The job's analysis windows (or the whole video) on its proxy.
// `input_offset_ms`: where the video's timeline begins in the file read (the
// source's stretch read before its proxy is made); 0 for the proxy.
error::Result<bool> ensure_job_faces(db::Db& db, std::string_view video_id, std::string_view job_id,
                                     const std::filesystem::path& proxy, const ProgressFn& progress,
                                     const CutsReady& cuts_ready = {}, std::int64_t input_offset_ms = 0);

// True when it wrote "faces.json"; false when the stored analysis already
// covered the request. What it keeps of the stored analysis follows
// `coverage::plan_request`: a whole-video run's tracks replace it.
error::Result<bool> ensure_faces(std::string_view video_id, const std::filesystem::path& proxy,
                                 const std::vector<TimeRange>& requested, const ProgressFn& progress,
                                 const CutsReady& cuts_ready = {}, std::int64_t input_offset_ms = 0);

// Samples, tracks, smooths, embeds and groups one run's tracks; persons by
// the embedder's `measure`.
error::Result<std::vector<FaceTrack>> analyse_ranges(const std::filesystem::path& detector_model,
                                                     const FacesOptions& options,
                                                     const std::filesystem::path& embedder_model,
                                                     const PersonMeasure& measure, const std::filesystem::path& proxy,
                                                     std::int64_t duration_ms, const CutsFn& shot_cuts,
                                                     const std::optional<std::vector<TimeRange>>& ranges,
                                                     const ProgressFn& progress);

// `model` names the models that made the tracks, `measure` how their
// persons were told apart.
error::Result<void> write_faces(std::string_view video_id, const std::vector<FaceTrack>& tracks,
                                const std::vector<TimeRange>& covered, std::string_view model = kModelText,
                                const PersonMeasure& measure = person_measure(EmbedderKind::ArcFace));

// Whether a stored analysis can be kept and grown: made by the models this
// run uses and grouped by their measure, and covering nothing past the
// video's end (a duration of 0 or less is unknown).
bool stored_analysis_usable(const FaceAnalysis& stored, std::string_view model, const PersonMeasure& measure,
                            std::int64_t duration_ms);

// The command's answer: [] without an analysis.
error::Result<std::vector<FollowPath>> get_faces_range(std::string_view video_id, std::int64_t start_ms,
                                                       std::int64_t end_ms);
error::Result<std::vector<FollowPath>> follow_paths_in_range(const FaceAnalysis& analysis, std::string_view video_id,
                                                             std::int64_t start_ms, std::int64_t end_ms);

// The proxy's width ÷ height, 1.0 when it cannot be probed.
float proxy_aspect(const std::filesystem::path& proxy);
// Where sampling of the proxy ends, in the run's time: the end of its
// picture when that comes before `duration_ms` (a file whose picture stops
// long before its sound), else `duration_ms`.
std::int64_t sampled_end_ms(const clients::ffmpeg::ProbeInfo& proxy, std::int64_t duration_ms,
                            std::int64_t input_offset_ms);

}  // namespace pipeline::faces
