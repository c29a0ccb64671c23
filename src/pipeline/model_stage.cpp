/*
 * Prepares a language-model stage and guards its calls. Opening settles the worker count first,
 * because the server is asked for that many slots, and then reads the backend and the real
 * concurrency from the handle. The token estimate feeds the context check before a request, and
 * the error mapping applies after one fails.
 */
#include "pipeline/model_stage.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/ort.hpp"
#include "error/try.hpp"
#include "pipeline/calibrate/active.hpp"
#include "error/text.hpp"
#include "config/parallel.hpp"

namespace pipeline::model_stage {

std::optional<domain::calibration::SlotCalibration> stage_calibration(bool edit) {
  return edit ? calibrate::edit_calibration() : calibrate::detect_calibration();
}

error::Result<OpenedModel> open_model(const ModelRun& run, std::size_t items, std::size_t fallback,
                                      const char* workers_env, const char* no_gpu_env, std::uint32_t ctx) {
  auto workers = clients::llm::calibrated_slots(run.target, run.calibration, fallback);
  if (workers_env) workers = config::parallel::env_usize(workers_env, workers);
  // The inner max keeps the upper bound at 1 or more, as clamp needs when there are no items. With
  // 8 calibrated slots and 3 items, 3 workers remain.
  workers = std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(items, 1));
  const clients::llm::LlamaOptions options{ctx, static_cast<std::uint32_t>(workers), config::ort::env_flag(no_gpu_env)};
  BROLVEK_TRY(handle, clients::llm::stage_llm(*run.slot, run.target, options, run.run_tag));
  // The handle is moved first, so the backend and concurrency must be read from its new place.
  OpenedModel opened{std::move(*handle), nullptr, 1};
  opened.backend = opened.handle.backend();
  opened.concurrency = opened.handle.max_concurrency(workers);
  return opened;
}

std::uint64_t text_tokens(std::string_view text) { return error::text::length(text) / 4; }

error::Result<void> check_fits(const clients::llm::LlmTarget& target, std::uint64_t tokens, std::uint32_t ctx,
                               std::string_view what, error::AppError (*make_error)(std::string)) {
  if (!std::holds_alternative<clients::llm::LocalTarget>(target) || tokens <= ctx) return {};
  return error::fail(make_error(fmt::format("{} is too long for the model: about {} tokens where {} fit", what,
                                            tokens, ctx)));
}

error::AppError interrupted_if_cancelled(error::AppError e, error::AppError (*make_error)(std::string)) {
  const bool cancelled_call = e.kind == error::ErrorKind::OpenAi && e.llm.kind == error::LlmFailureKind::Cancelled;
  if (cancelled_call) return make_error("aborted: interrupted");
  return e;
}

}  // namespace pipeline::model_stage
