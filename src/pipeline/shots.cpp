/*
 * Finds shot changes with ffmpeg and stores them per video along with the ranges they cover.
 * ensure_job_shots gets a job's ranges and passes them to ensure_shots, which compares them with
 * the stored record and analyses what is left. detect_scene_cuts spreads that work over parallel
 * ffmpeg runs; scene_run reads times relative to its window, and run_cuts moves them onto the
 * video's timeline. The record is written after all runs succeed, so a cancelled or failed
 * analysis leaves the previous one in place.
 */
#include "pipeline/shots.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_probe.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "clients/ffmpeg_run.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "config/process.hpp"
#include "error/try.hpp"
#include "pipeline/coverage.hpp"
#include "config/parallel.hpp"
#include "pipeline/stored_record.hpp"

namespace pipeline::shots {

namespace fs = std::filesystem;
using config::artifacts::ArtifactKind;

namespace {

// Sorting comes first because std::unique removes only neighbouring equals.
void sort_unique(std::vector<std::int64_t>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// A reversed or empty range counts as 0, so it neither adds to the progress total nor starts a
// run.
std::int64_t positive_length(const TimeRange& r) { return r.end_ms > r.start_ms ? r.end_ms - r.start_ms : 0; }

// "exit code: 1"; a code with its highest bit set in hexadecimal; a signal by number.
std::string exit_text(const config::process::ExitStatus& status) {
  if (status.code) {
    // The unsigned cast gives negative codes their bit pattern: -1 prints as 0xffffffff.
    const auto code = static_cast<std::uint32_t>(*status.code);
    if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", code);
  }
  if (status.signal) return fmt::format("signal: {}", *status.signal);
  return "unknown exit";
}

// One ffmpeg scene-detect run, its decoder on `threads`: the pts times (ms
// from the run's start) of the selected frames. `report` receives each time
// as it is read.
error::Result<std::vector<std::int64_t>> scene_run(const fs::path& video, const ShotParams& params,
                                                   const std::optional<TimeRange>& range, std::uint32_t threads,
                                                   const std::function<void(std::int64_t)>& report) {
  // The offset moves the window into the input file's own time: 60000 to 90000 ms with an offset
  // of 500 reads 60500 to 90500. The times that come back count from the window's start, so the
  // caller adds the unshifted start and the offset drops out. Without a range no window is set and
  // the offset has no effect.
  std::optional<clients::ffmpeg::MsRange> window;
  if (range)
    window = clients::ffmpeg::MsRange{range->start_ms + params.input_offset_ms, range->end_ms + params.input_offset_ms};
  auto cmd = config::process::command(
      config::assets::tool_path("ffmpeg").string(),
      clients::ffmpeg::scene_detect_args(clients::ffmpeg::lossy_utf8(video.string()), params.threshold, params.height,
                                         window, threads));
  // The times are read from stderr, so stdout is discarded and can't fill a pipe that nobody
  // empties.
  cmd.stdout_mode = config::process::Stdio::Null;
  cmd.stderr_mode = config::process::Stdio::Pipe;
  BROLVEK_TRY(child, config::process::spawn_guarded(std::move(cmd)));
  auto err = child->take_stderr();
  if (!err) return error::fail(error::shots("scene-detect stderr unavailable"));
  std::vector<std::int64_t> times;
  clients::ffmpeg_run::LineReader lines(*err);
  // Reads until the stream ends, testing for a cancel on each line. Lines without a pts time are
  // passed over.
  while (auto line = lines.next_raw()) {
    if (config::cancel::is_cancelled()) {
      child->kill();
      return error::fail(error::shots("shot detection interrupted"));
    }
    if (auto ms = clients::ffmpeg::parse_pts_time(*line)) {
      report(*ms);
      times.push_back(*ms);
    }
  }
  err->close();
  auto status = child->wait();
  // A cancel kills the tool first; its early end is then the cancel, not a failure.
  if (config::cancel::is_cancelled()) return error::fail(error::shots("shot detection interrupted"));
  if (!status) return error::fail(error::shots("waiting on scene-detect ffmpeg failed: " + error::display(status.error())));
  // A run that fails late loses the times it had already delivered, so a partial list is never
  // taken for a full analysis.
  if (!status->success()) return error::fail(error::shots("scene-detect ffmpeg exited with " + exit_text(*status)));
  return times;
}

std::optional<float> parse_threshold(std::string_view text) {
  // The copy gives strtof the terminating null that a string_view doesn't promise.
  const std::string trimmed(clients::ffmpeg::trim_blanks(text));
  if (trimmed.empty()) return std::nullopt;
  char* end = nullptr;
  const float value = std::strtof(trimmed.c_str(), &end);
  // The whole text must be a number: "0.3x" is refused because parsing stops before the end, and
  // "inf" and "nan" because they aren't finite.
  if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

fs::path shots_path(std::string_view video_id) {
  return config::artifacts::video_artifact_path(video_id, ArtifactKind::Shots);
}

}  // namespace

ShotParams shot_params_from(std::optional<std::string_view> threshold_text) {
  ShotParams params;
  if (threshold_text) {
    // "1.5" is limited to 0.9, while text that doesn't parse keeps the default threshold.
    if (auto value = parse_threshold(*threshold_text)) params.threshold = std::clamp(*value, 0.05f, 0.9f);
  }
  return params;
}

ShotParams shot_params() {
  const char* value = std::getenv("BROLVEK_SHOTS_THRESHOLD");
  return shot_params_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

// With a lower bound of 10000, an upper bound of 20000 and a spacing of 500, the times 0, 400,
// 5000 and 9800 become 10000, 10400, 15000 and 19800. The first sits on the bound and goes, the
// second is 400 from the start, the last is 200 from the end, and 15000 remains.
std::vector<std::int64_t> run_cuts(std::vector<std::int64_t> relative, std::int64_t lower,
                                   std::optional<std::int64_t> upper, std::int64_t min_spacing_ms) {
  std::vector<std::int64_t> cuts;
  for (auto t : relative) {
    const std::int64_t at = t + lower;
    if (at > lower && (!upper || at < *upper)) cuts.push_back(at);
  }
  sort_unique(cuts);
  // A spacing of zero or less turns off the thinning at both ends as well as between cuts.
  if (min_spacing_ms <= 0) return cuts;
  std::vector<std::int64_t> kept;
  // Starting from the lower bound treats the range's start as a cut, so no very short shot opens
  // the range.
  std::int64_t previous = lower;
  for (auto c : cuts) {
    if (c - previous < min_spacing_ms) continue;
    kept.push_back(c);
    previous = c;
  }
  // Does the same for the end of the range. An open-ended run has no known end to measure from.
  if (upper)
    while (!kept.empty() && *upper - kept.back() < min_spacing_ms) kept.pop_back();
  return kept;
}

// An empty list means one run over the whole video, while a list holding only empty ranges starts
// no run. The progress callback is invoked without a test, so it has to be callable.
error::Result<std::vector<std::int64_t>> detect_scene_cuts(const fs::path& video, const std::vector<TimeRange>& ranges,
                                                           const ShotParams& params, const ProgressFn& progress) {
  std::int64_t total = 0;
  for (const auto& r : ranges) total += positive_length(r);
  std::vector<std::optional<TimeRange>> runs;
  if (ranges.empty()) runs.emplace_back();
  for (const auto& r : ranges)
    if (positive_length(r) > 0) runs.emplace_back(r);

  // The windows run at once, each its own ffmpeg: one window's decode never
  // fills the machine. Their decoders share the budget's threads: ffmpeg's
  // own count (a thread a core) in each would hold several times the frames
  // for no speed. Progress is the sum of what each run has read, sent one
  // report at a time and never falling back.
  const auto budget = config::parallel::cpu_budget_threads();
  const auto workers = std::min(runs.size(), budget);
  const auto threads = static_cast<std::uint32_t>(config::parallel::budget_share(budget, workers));
  std::mutex report_mutex;
  // One slot per run, holding the latest time that run has read. The mutex guards both these slots
  // and `sent`.
  std::vector<std::int64_t> read_ms(runs.size(), 0);
  double sent = 0;
  auto cuts_of = [&](std::size_t i) -> error::Result<std::vector<std::int64_t>> {
    const auto& run = runs[i];
    auto report = [&](std::int64_t ms) {
      // A run over the whole video has no known total, so it reports nothing until the final 1.0.
      if (total <= 0) return;
      std::lock_guard lock(report_mutex);
      // Overwrites the slot, since the time already counts from the run's start. For runs of 10000
      // and 30000 ms that have read 5000 and 15000, the fraction is 20000 / 40000 = 0.5.
      read_ms[i] = ms;
      std::int64_t done = 0;
      for (auto r : read_ms) done += r;
      // Stops at 0.99 so that 1.0 is sent only after all runs have succeeded and their cuts are
      // merged.
      const double fraction = std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 0.99);
      if (fraction <= sent) return;
      sent = fraction;
      // Called with the lock held, which keeps reports in order; a slow callback therefore holds
      // up the other runs when they report.
      progress(fraction);
    };
    BROLVEK_TRY(times, scene_run(video, params, run, threads, report));
    const std::int64_t lower = run ? run->start_ms : 0;
    const auto upper = run ? std::optional<std::int64_t>(run->end_ms) : std::nullopt;
    return run_cuts(std::move(*times), lower, upper, params.min_spacing_ms);
  };
  // The pool's own progress is ignored, as it would count finished runs and not the time read
  // within them.
  auto found = config::parallel::map_items<std::vector<std::int64_t>>(runs.size(), workers, cuts_of, [](double) {});
  // The pool's own stop says nothing of shots; a cancel reads as it always has.
  if (!found && config::cancel::is_cancelled()) return error::fail(error::shots("shot detection interrupted"));
  if (!found) return error::fail(std::move(found.error()));
  std::vector<std::int64_t> result;
  // Spacing was applied within each run, so the merge sorts and removes equal times but does no
  // further thinning.
  for (const auto& cuts : *found) result.insert(result.end(), cuts.begin(), cuts.end());
  sort_unique(result);
  progress(1.0);
  return result;
}

error::Result<std::optional<ShotAnalysis>> read_shots(std::string_view video_id) {
  return stored_record::read<ShotAnalysis>(shots_path(video_id));
}

error::Result<void> write_shots(std::string_view video_id, float threshold, const std::vector<std::int64_t>& cuts,
                                const std::vector<TimeRange>& covered) {
  return stored_record::write(shots_path(video_id), ShotAnalysis{std::string(video_id), threshold, cuts, covered});
}

// Returns false when the stored record already serves the request and nothing is written, true
// when a record was written.
error::Result<bool> ensure_shots(std::string_view video_id, const fs::path& video,
                                 const std::vector<TimeRange>& requested, const ProgressFn& progress,
                                 std::int64_t input_offset_ms) {
  // With an error code, exists doesn't throw; a path that can't be examined is reported as not
  // found.
  std::error_code ec;
  if (!fs::exists(video, ec)) return error::fail(error::shots("proxy video not found: " + video.string()));
  auto params = shot_params();
  params.input_offset_ms = input_offset_ms;
  // Only an empty request asks for the duration: unknown, it means the whole video.
  const std::int64_t duration = requested.empty() ? clients::ffmpeg::video_duration_ms(video_id, video) : 0;
  // Handed to plan_increment to tell whether the stored cuts were made with the current threshold.
  // The small tolerance allows for a float that has been through the file.
  const auto same_threshold = [&](const ShotAnalysis& stored) {
    return std::fabs(stored.threshold - params.threshold) < std::numeric_limits<float>::epsilon();
  };
  BROLVEK_TRY(increment, stored_record::plan_increment<ShotAnalysis>(shots_path(video_id), "shots", requested, duration,
                                                                     same_threshold));
  const auto& request = increment->request;
  if (request.step == coverage::Step::KeepStored) return false;
  // Stays empty unless the step is Analyse; any other step that gets this far records the
  // requested ranges with no cuts.
  std::vector<std::int64_t> cuts;
  auto covered = requested;  // recorded as it is when there is nothing to analyse
  if (request.step == coverage::Step::Analyse) {
    // Only the outstanding ranges are decoded, and the cuts kept from the stored record are merged
    // in afterwards.
    BROLVEK_TRY(found, detect_scene_cuts(video, request.work, params, progress));
    if (increment->kept) cuts = std::move(increment->kept->cuts);
    cuts.insert(cuts.end(), found->begin(), found->end());
    sort_unique(cuts);
    covered = coverage::covered_after(request);
  }
  BROLVEK_TRY_VOID(write_shots(video_id, params.threshold, cuts, covered));
  return true;
}

error::Result<bool> ensure_job_shots(db::Db& db, std::string_view video_id, std::string_view job_id,
                                     const fs::path& proxy, const ProgressFn& progress, std::int64_t input_offset_ms) {
  // The duration is needed to work out the job's ranges. If that list comes back empty,
  // ensure_shots treats it as a request for the whole video.
  const std::int64_t duration = clients::ffmpeg::video_duration_ms(video_id, proxy);
  BROLVEK_TRY(ranges, analysis_ranges::job_ranges(db, video_id, job_id, duration));
  return ensure_shots(video_id, proxy, *ranges, progress, input_offset_ms);
}

}  // namespace pipeline::shots
