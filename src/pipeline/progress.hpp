#pragma once
// Where a running job stands, told to the interface as "pipeline://progress".
// The job thread sends an event when each stage starts and ends and once when
// the job ends; inside a stage the stage's reporter turns the stage's own
// fraction into a fraction of the whole job (each of N stages owns 1/N).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "json/record.hpp"

namespace pipeline::progress {

inline constexpr std::string_view kEvent = "pipeline://progress";

inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";

struct PipelineProgress {
  std::string job_id;
  std::string stage;
  std::string stage_label;
  std::uint64_t stage_index = 0;
  std::uint64_t total_stages = 0;
  double progress = 0.0;
  std::string status;
  std::optional<std::string> error;
  // The completion event of a run whose clips come with a notice: its code
  // ("not_english") and the message in the interface language.
  std::optional<std::string> notice;
  std::optional<std::string> notice_message;
};

constexpr auto describe_json(const PipelineProgress*) {
  using namespace json::record;
  using P = PipelineProgress;
  return record<P>("PipelineProgress", field("job_id", &P::job_id), field("stage", &P::stage),
                   field("stage_label", &P::stage_label), field("stage_index", &P::stage_index),
                   field("total_stages", &P::total_stages), field("progress", &P::progress), field("status", &P::status),
                   field("error", &P::error), field("notice", &P::notice).omit_if_absent(),
                   field("notice_message", &P::notice_message).omit_if_absent());
}

// The eight members in order; "error" is always written, null without a text.
// A notice adds "notice" and "notice_message" after them.
nlohmann::ordered_json to_json(const PipelineProgress& payload);

// Writes "error" into a progress payload under construction: the text or null.
// The other progress events (editor analysis, export, assets, library import)
// share it so all of them carry the member.
void write_optional_error(nlohmann::ordered_json& out, const std::optional<std::string>& error);

// Sends a ready payload; delivery is never reported.
void emit_pipeline_progress(app::App& app, const PipelineProgress& payload);

// The highest job fraction sent for one job, shared by the job thread and
// every reporter of the job: a stage that starts a tool run over (a retry, a
// transcode after a download) or the final event never shows less.
//
// It also keeps the job's events in the order of its stage list while stages
// run side by side: only the stage the job thread has shown (its start event
// sent) reports at once; a later stage's reports wait here and go out right
// after its start event. Without a shown stage every report goes out.
struct ProgressFloor {
  std::atomic<double> high{0.0};
  std::mutex mutex;
  std::optional<std::uint64_t> shown;
  std::map<std::uint64_t, std::vector<PipelineProgress>> held;
};
// `value`, or what was sent before when that is more; keeps the higher one.
double keep_rising(ProgressFloor* floor, double value);

// Shows stage `index`: sends its start event, then the reports it made while
// an earlier stage was shown, in their order, never below what went before.
void show_stage(app::App& app, ProgressFloor& floor, std::uint64_t index, const PipelineProgress& start);

// The stage progress callback: one fraction of the stage's own work.
using ProgressFn = std::function<void(double)>;

// The reporter of one stage of one job.
struct PipelineProgressReporter {
  std::string job_id;
  std::string stage;
  std::string stage_label;
  std::uint64_t stage_index = 0;
  std::uint64_t total_stages = 0;
  std::shared_ptr<ProgressFloor> floor;  // the job's; none: sent as computed

  // Sends (fraction + stage_index) / total_stages with status "running",
  // never below what the job sent before. Not clamped above: a fraction
  // beyond 1 reaches into the next stage's share.
  void report(app::App& app, double fraction) const;

  // A callback that owns a copy of the reporter and may outlive this one.
  // The application outlives every job thread, so it is held by reference.
  ProgressFn into_callback(app::App& app) const;
};

// Passes a fraction on only when its whole percent differs from the last one
// passed on, so analyses that report per frame send at most about 100 events.
// Safe to call from several threads at once.
ProgressFn whole_percent_steps(ProgressFn inner);

// A callback over a reporter and application living in the caller's frame;
// only for callees that return before that frame ends.
inline auto report_stage_fraction(const PipelineProgressReporter& reporter, app::App& app) {
  return [&reporter, &app](double fraction) { reporter.report(app, fraction); };
}

}  // namespace pipeline::progress
