/*
 * Turns a stage's own fraction into an event about the whole job and sends it to the interface.
 * With a ProgressFloor, a report is sent, held back or dropped depending on which stage is shown.
 * show_stage moves that mark and sends what was held for the new stage. The floor's mutex covers
 * both the decision and the sending, so events of concurrent stages cannot interleave, and what
 * goes out passes through keep_rising.
 */
#include "pipeline/progress.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

namespace pipeline::progress {

void write_optional_error(nlohmann::ordered_json& out, const std::optional<std::string>& error) {
  if (error) {
    out["error"] = *error;
  } else {
    out["error"] = nullptr;
  }
}

nlohmann::ordered_json to_json(const PipelineProgress& payload) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["job_id"] = payload.job_id;
  out["stage"] = payload.stage;
  out["stage_label"] = payload.stage_label;
  out["stage_index"] = payload.stage_index;
  out["total_stages"] = payload.total_stages;
  out["progress"] = payload.progress;
  out["status"] = payload.status;
  write_optional_error(out, payload.error);
  if (payload.notice) {
    out["notice"] = *payload.notice;
    // A notice without a message still writes the member, as an empty string; a message without a
    // notice is left out.
    out["notice_message"] = payload.notice_message.value_or(std::string());
  }
  return out;
}

void emit_pipeline_progress(app::App& app, const PipelineProgress& payload) {
  app::emit(app, kEvent, to_json(payload));
}

double keep_rising(ProgressFloor* floor, double value) {
  if (!floor) return value;
  double seen = floor->high.load();
  // A failed exchange reloads `seen`, so the loop ends once this value is stored or another thread
  // has stored one at least as high.
  while (value > seen && !floor->high.compare_exchange_weak(seen, value)) {
  }
  return std::max(value, seen);
}

namespace {

// A held stage keeps one report per whole percent: what it says at its start
// event is its course, not every frame.
constexpr std::size_t kHeldReports = 101;

void send_rising(app::App& app, ProgressFloor* floor, PipelineProgress payload) {
  payload.progress = keep_rising(floor, payload.progress);
  emit_pipeline_progress(app, payload);
}

}  // namespace

void PipelineProgressReporter::report(app::App& app, double fraction) const {
  PipelineProgress payload{job_id,
                           stage,
                           stage_label,
                           stage_index,
                           total_stages,
                           (fraction + static_cast<double>(stage_index)) / static_cast<double>(total_stages),
                           std::string(kRunning),
                           std::nullopt};
  if (!floor) return emit_pipeline_progress(app, payload);
  std::lock_guard lock(floor->mutex);
  if (floor->shown && *floor->shown != stage_index) {
    // A stage running ahead of the shown one; an earlier stage has ended.
    if (stage_index < *floor->shown) return;
    auto& held = floor->held[stage_index];
    const auto percent = [&](const PipelineProgress& p) {
      // Undoes the scaling to get the stage's own percent back: stage 2 of 4 at 0.5 is stored as
      // 0.625, and 0.625 * 4 - 2 gives 50.
      return static_cast<long long>(std::floor((p.progress * static_cast<double>(total_stages) -
                                                static_cast<double>(stage_index)) * 100.0));
    };
    if (!held.empty() && percent(held.back()) == percent(payload)) {
      held.back() = std::move(payload);
    } else if (held.size() < kHeldReports) {
      held.push_back(std::move(payload));
    } else {
      // At the limit the newest report replaces the last one, so the list stops growing but still
      // ends at the latest state.
      held.back() = std::move(payload);
    }
    return;
  }
  send_rising(app, floor.get(), std::move(payload));
}

void show_stage(app::App& app, ProgressFloor& floor, std::uint64_t index, const PipelineProgress& start) {
  std::lock_guard lock(floor.mutex);
  floor.shown = index;
  send_rising(app, &floor, start);
  // Taken out under the same lock that set `shown`, so a new report of this stage cannot overtake
  // the held ones.
  auto held = floor.held.extract(index);
  if (held.empty()) return;
  for (auto& payload : held.mapped()) send_rising(app, &floor, std::move(payload));
}

ProgressFn PipelineProgressReporter::into_callback(app::App& app) const {
  return [reporter = *this, &app](double fraction) { reporter.report(app, fraction); };
}

ProgressFn whole_percent_steps(ProgressFn inner) {
  // Starts at -1 so that a first fraction of 0 is passed on; copies of the callback share this
  // value.
  auto last = std::make_shared<std::atomic<long long>>(-1);
  return [inner = std::move(inner), last](double fraction) {
    const auto percent = static_cast<long long>(std::floor(fraction * 100.0));
    auto seen = last->load();
    // Compares for difference, not for growth, so a fraction that falls back is passed on too. Of
    // two threads bringing 0.421 and 0.429 after 41, one stores 42 and calls `inner`; the other
    // then sees 42 and leaves.
    while (seen != percent) {
      if (last->compare_exchange_weak(seen, percent)) {
        inner(fraction);
        return;
      }
    }
  };
}

}  // namespace pipeline::progress
