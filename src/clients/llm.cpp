#include "clients/llm.hpp"

#include <algorithm>
#include <cstdio>

#include "config/ort.hpp"
#include "pipeline/parallel.hpp"

namespace clients::llm {

namespace {

// Worker defaults without a stored calibration of the model stages.
constexpr std::size_t kDefaultDetectWorkers = 2;
constexpr std::size_t kDefaultEditWorkers = 4;

}  // namespace

SharedServerPlan shared_server_plan(const domain::pipeline_config::EditingStyleConfig& editing_style) {
  const bool detect_cpu = config::ort::env_flag("BROLVEK_DETECT_DISABLE_GPU");
  const bool edit_cpu = config::ort::env_flag("BROLVEK_EDIT_DISABLE_GPU");
  const bool score_cpu = config::ort::env_flag("BROLVEK_SCORE_DISABLE_GPU");
  if (detect_cpu != edit_cpu || edit_cpu != score_cpu) {
    std::fputs("llm: per-stage GPU flags disagree \u2014 keeping one server per stage\n", stderr);
    return {};
  }
  const std::size_t edit_workers =
      editing_style.enabled ? pipeline::parallel::env_usize("BROLVEK_EDIT_WORKERS", kDefaultEditWorkers) : 0;
  const std::size_t detect_workers = pipeline::parallel::env_usize("BROLVEK_DETECT_WORKERS", kDefaultDetectWorkers);
  const std::size_t slots = std::max<std::size_t>({detect_workers, edit_workers, 1});
  return SharedServerPlan{true, kSharedContextPerSlot, static_cast<std::uint32_t>(std::min<std::size_t>(slots, UINT32_MAX))};
}

void release(SharedServerSlot& slot) { slot.server.reset(); }

}  // namespace clients::llm
