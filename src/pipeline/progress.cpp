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
  return out;
}

void emit_pipeline_progress(lib::App& app, const PipelineProgress& payload) {
  lib::emit(app, kEvent, to_json(payload));
}

double keep_rising(ProgressFloor* floor, double value) {
  if (!floor) return value;
  double seen = floor->high.load();
  while (value > seen && !floor->high.compare_exchange_weak(seen, value)) {
  }
  return std::max(value, seen);
}

void PipelineProgressReporter::report(lib::App& app, double fraction) const {
  const double job_fraction = keep_rising(
      floor.get(), (fraction + static_cast<double>(stage_index)) / static_cast<double>(total_stages));
  emit_pipeline_progress(app, PipelineProgress{job_id, stage, stage_label, stage_index, total_stages, job_fraction,
                                               std::string(kRunning), std::nullopt});
}

ProgressFn PipelineProgressReporter::into_callback(lib::App& app) const {
  return [reporter = *this, &app](double fraction) { reporter.report(app, fraction); };
}

ProgressFn whole_percent_steps(ProgressFn inner) {
  auto last = std::make_shared<std::atomic<long long>>(-1);
  return [inner = std::move(inner), last](double fraction) {
    const auto percent = static_cast<long long>(std::floor(fraction * 100.0));
    auto seen = last->load();
    while (seen != percent) {
      if (last->compare_exchange_weak(seen, percent)) {
        inner(fraction);
        return;
      }
    }
  };
}

}  // namespace pipeline::progress
