/*
 * Holds the windows on record for a video's analyses and for a job's outputs against the window
 * the job will run on, and deletes what disagrees. The video's stamp is settled first, because the
 * window that step yields is the one the job's stamp is compared with. In both steps the removal
 * comes before the new stamp is written, so a run that stops between the two finds the old stamp
 * again and repeats the removal.
 */
#include "pipeline/timeline.hpp"

#include <fmt/core.h>

#include <cmath>

#include "config/artifacts.hpp"
#include "error/try.hpp"
#include "pipeline/files.hpp"
#include "pipeline/peaks/stage.hpp"
#include "store/clip.hpp"

namespace pipeline::timeline {

namespace {

using config::artifacts::ArtifactKind;

constexpr std::string_view kStampFile = "timeline.json";

constexpr ArtifactKind kVideoAnalyses[] = {ArtifactKind::Transcript, ArtifactKind::Diarize,
                                           ArtifactKind::Peaks,      ArtifactKind::PeaksSummary,
                                           ArtifactKind::Shots,      ArtifactKind::Faces,
                                           ArtifactKind::ActiveSpeaker};
constexpr ArtifactKind kJobOutputs[] = {ArtifactKind::Candidates, ArtifactKind::EditPlan};

// Windows computed by the same rule from the same range agree exactly;
// a millisecond covers a stamp written and read back as text.
bool near(double a, double b) { return std::abs(a - b) < 0.001; }

// The results of removing the two WAVs are not looked at, but an artifact that cannot be removed
// ends the loop with its error. The caller then returns before it writes a stamp, so leftover
// analyses are not marked as belonging to the new window.
error::Result<void> remove_video_analyses(const JobTimeline& job) {
  files::remove_quietly(peaks::speech_wav_path(job.audio_dir, job.video_id));
  files::remove_quietly(peaks::peaks_wav_path(job.audio_dir, job.video_id));
  for (const auto kind : kVideoAnalyses)
    if (auto removed = config::artifacts::remove_artifact(job.video_id, kind); !removed) return removed;
  return {};
}

// The clip rows are read first and replaced last: they hold the ids and output paths by which the
// rendered files are found.
error::Result<void> remove_job_outputs(db::Db& db, const JobTimeline& job) {
  for (const auto kind : kJobOutputs) files::remove_quietly(config::artifacts::job_artifact_path(job.video_id, job.job_id, kind));
  BROLVEK_TRY(clips, store::clip::list_for_job(db, job.job_id));
  if (clips->empty()) return {};
  for (const auto& clip : *clips) {
    // An empty folder is passed over, since joining it with the file name would give a path
    // relative to the working directory.
    if (!job.clips_dir.empty()) files::remove_quietly(job.clips_dir / (clip.id + ".mp4"));
    if (clip.output_path) files::remove_quietly(*clip.output_path);
  }
  return store::clip::replace_for_job(db, job.video_id, job.job_id, {});
}

// Writes `want` unless the file already says so.
error::Result<void> keep_stamp(const fs::path& path, const std::optional<Stamp>& held, const Stamp& want) {
  if (held && same_window(*held, want)) return {};
  return write_stamp(path, want);
}

}  // namespace

// A whole-video stamp equals only another whole-video stamp, even if a window happens to span the
// full length. Otherwise start and length must each differ by less than a millisecond: 12.0 and
// 12.0004 agree, 12.0 and 12.002 do not.
bool same_window(const Stamp& a, const Stamp& b) {
  if (a.window.has_value() != b.window.has_value()) return false;
  if (!a.window) return true;
  return near(a.window->start_secs, b.window->start_secs) && near(a.window->duration_secs, b.window->duration_secs);
}

fs::path video_stamp_path(std::string_view video_id) {
  // The transcript's path serves only to find the folder. An empty path is handed on as it is;
  // read_stamp takes it as no stamp and write_stamp refuses it.
  const auto beside = config::artifacts::video_artifact_path(video_id, ArtifactKind::Transcript);
  return beside.empty() ? beside : beside.parent_path() / kStampFile;
}

fs::path job_stamp_path(std::string_view video_id, std::string_view job_id) {
  const auto dir = config::artifacts::job_dir(video_id, job_id);
  return dir.empty() ? dir : dir / kStampFile;
}

std::optional<Stamp> read_stamp(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  auto read = config::artifacts::read_json(path);
  if (!read || !*read || !(*read)->is_object()) return std::nullopt;
  const auto& json = **read;
  const auto start = json.find("start_secs");
  const auto length = json.find("duration_secs");
  // An object with neither key is a real stamp for the whole video, which is what write_stamp
  // leaves when there is no window. It must stay distinct from no stamp at all, which settle never
  // treats as a mismatch.
  if (start == json.end() && length == json.end()) return Stamp{};
  // Half a window, or one that is not numeric, counts as no stamp.
  if (start == json.end() || length == json.end() || !start->is_number() || !length->is_number()) return std::nullopt;
  return Stamp{TrimWindow{start->get<double>(), length->get<double>()}};
}

error::Result<void> write_stamp(const fs::path& path, const Stamp& stamp) {
  if (path.empty()) return error::fail(error::internal("no place for a timeline stamp"));
  if (auto made = files::create_dirs(path.parent_path()); !made) return made;
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (stamp.window) {
    json["start_secs"] = stamp.window->start_secs;
    json["duration_secs"] = stamp.window->duration_secs;
  }
  return config::artifacts::write_json(path, json);
}

error::Result<Settled> settle(db::Db& db, const JobTimeline& job) {
  Settled settled;
  const auto video_path = video_stamp_path(job.video_id);
  const auto held = read_stamp(video_path);
  // With a proxy in place its window holds, and the stamp says which one;
  // an older proxy without a stamp is taken as it is.
  std::optional<Stamp> timeline;
  if (job.proxy_exists) {
    timeline = held;
  } else {
    timeline = Stamp{job.job_window};
    // Without a stamp there is nothing to compare, so existing analyses stay and are stamped with
    // this job's window below.
    if (held && !same_window(*held, *timeline)) {
      BROLVEK_TRY_VOID(remove_video_analyses(job));
      settled.video_analyses = true;
    }
    BROLVEK_TRY_VOID(keep_stamp(video_path, held, *timeline));
  }
  // Reached without a timeline only when a proxy exists but its stamp cannot be read. The job's
  // outputs are then neither checked nor stamped.
  if (!timeline) return settled;

  const auto job_path = job_stamp_path(job.video_id, job.job_id);
  const auto made_on = read_stamp(job_path);
  // Outputs stamped 0 s + 60 s are removed when the timeline is 30 s + 60 s, although the two
  // overlap, because their times count from another start.
  if (made_on && !same_window(*made_on, *timeline)) {
    BROLVEK_TRY_VOID(remove_job_outputs(db, job));
    settled.job_outputs = true;
  }
  BROLVEK_TRY_VOID(keep_stamp(job_path, made_on, *timeline));
  return settled;
}

}  // namespace pipeline::timeline
