#pragma once
// What the language-model stages ("detect", "edit", "score") share: the
// model a run reaches (target, the job's shared-server slot, the run tag and
// the stage's stored calibration), the opening of the stage's model handle
// with its worker count, the token estimate of prompt texts, the check that a
// request fits the local model's context, and the reading of a cancelled
// model call as an interrupted stage.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clients/llm.hpp"
#include "error/error.hpp"
#include "domain/calibration.hpp"

namespace pipeline::model_stage {

// The model of one stage run.
struct ModelRun {
  std::string run_tag;  // "brolvek-detect-{job}", "brolvek-edit-{job}", "brolvek-score-{job}"
  clients::llm::LlmTarget target;
  clients::llm::SharedServerSlot* slot = nullptr;  // the job's
  std::optional<domain::calibration::SlotCalibration> calibration;
};

// The stage's own section of the calibration in force; none without one.
std::optional<domain::calibration::SlotCalibration> stage_calibration(bool edit);

// An opened stage model: the handle (held for the run), the backend its
// workers share and how many requests may run at once.
struct OpenedModel {
  clients::llm::StageLlm handle;
  clients::llm::LlmBackend backend;
  std::size_t concurrency = 1;
};

// Workers: the calibrated slots (else `fallback`), replaced by the variable
// `workers_env` (when given) when it holds a count, then at most `items`. The local server
// gets `ctx` per slot and that many slots; `no_gpu_env` switches its GPU off.
error::Result<OpenedModel> open_model(const ModelRun& run, std::size_t items, std::size_t fallback,
                                      const char* workers_env, const char* no_gpu_env, std::uint32_t ctx);

// Tokens of a text as the prompts count them: characters / 4.
std::uint64_t text_tokens(std::string_view text);

// Fails with `make_error("{what} is too long for the model: about {n} tokens
// where {fit} fit")` when a request of `tokens` would not fit a local model's
// `ctx` per slot. The cloud models' contexts are far larger: never checked.
error::Result<void> check_fits(const clients::llm::LlmTarget& target, std::uint64_t tokens, std::uint32_t ctx,
                               std::string_view what, error::AppError (*make_error)(std::string));

// A model call the job's cancel cut short is the stage's interruption, not a
// failure of the model: "aborted: interrupted" with the stage's error kind.
error::AppError interrupted_if_cancelled(error::AppError e, error::AppError (*make_error)(std::string));

}  // namespace pipeline::model_stage
