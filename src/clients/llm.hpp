#pragma once
// Opened language models and the model handles of the job's stages.
//
// A model stage resolves the job's model to a target, asks `stage_llm` for a
// handle with the job's shared-server slot, bounds its workers with
// `StageLlm::max_concurrency`, gives clones of `StageLlm::backend` to them and
// drops the handle when it ends. With the local model, one server may serve
// every model stage of a job (the plan): the first stage that needs it starts
// it and the slot keeps it until the job ends; when it will not start, each
// stage opens its own server for the rest of the job.
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "clients/llama.hpp"
#include "clients/llm_backend.hpp"
#include "clients/llm_catalogue.hpp"
#include "clients/openai.hpp"
#include "domain/pipeline_config.hpp"
#include "domain/calibration.hpp"

namespace clients::llm {

// What a stage asks of a local server.
struct LlamaOptions {
  std::uint32_t ctx_per_slot = 0;
  std::uint32_t parallel = 1;
  bool no_gpu = false;
  std::chrono::milliseconds ready_within = llama::kReadyBudget;  // the longest wait for the server's start
};

// An opened model: a started local server (shared by the handles that hold it;
// the process ends with the last one) or a cloud client.
struct LlmClient {
  std::variant<std::shared_ptr<llama::LlamaServer>, openai::OpenAiClient> model;

  // A local target starts a server with context = ctx_per_slot × parallel; a
  // cloud target makes no request and takes `run_tag` as its prompt cache key.
  static error::Result<LlmClient> open(const LlmTarget& target, const LlamaOptions& options, const std::string& run_tag);
  LlmBackend backend() const;
  bool is_local() const;
};

struct SharedServerPlan {
  bool enabled = false;
  std::uint32_t ctx_per_slot = 0;
  std::uint32_t slots = 0;
  bool operator==(const SharedServerPlan&) const = default;
};

// Context tokens per slot of a shared server: the detect stage's default,
// which is also the larger of the detect and edit defaults.
inline constexpr std::uint32_t kSharedContextPerSlot = 16384;

// Owned by the job thread, lent to one stage at a time.
struct SharedServerSlot {
  SharedServerPlan plan;
  std::optional<LlmClient> server;  // the shared server once a stage started it
  bool fell_back = false;           // the shared server would not start: stages open their own
  bool in_use = false;              // a second simultaneous use is a programming error
};

// Off, with one line on standard error, when the detect, edit and score GPU
// switches disagree. Otherwise on, sized for the larger of the detect workers
// and the edit workers (0 when the editing style is off): each the calibrated
// slots of its stage (0 counts as 1; whatever model file was measured), else
// 2 and 4, replaced by BROLVEK_DETECT_WORKERS and BROLVEK_EDIT_WORKERS.
SharedServerPlan shared_server_plan(const domain::pipeline_config::EditingStyleConfig& editing_style,
                                    const std::optional<domain::calibration::SlotCalibration>& detect = std::nullopt,
                                    const std::optional<domain::calibration::SlotCalibration>& edit = std::nullopt);

// Stops a started shared server and empties the slot.
void release(SharedServerSlot& slot);

// A stage's model: its own client, or requests to the job's shared server.
struct StageLlm {
  std::optional<LlmClient> own;
  LlmBackend shared;
  std::uint32_t slots = 0;

  // Own local server: `requested`. Shared: min(slots, requested), at least 1.
  // Cloud: min(BROLVEK_OPENAI_MAX_CONCURRENCY or 4, requested).
  std::size_t max_concurrency(std::size_t requested) const;
  LlmBackend backend() const;
};

error::Result<StageLlm> stage_llm(SharedServerSlot& slot, const LlmTarget& target, const LlamaOptions& options,
                                  const std::string& run_tag);

// Why the chosen model cannot serve a run, as the error the run would fail
// with: a cloud model without an API key, or the local model without its model
// file (the server program comes with the application and is written out when
// it first starts). None when it can. Asked when a job is created and again
// before its first stage, so a run never works for minutes to fail on it.
std::optional<error::AppError> model_unready(db::Db& db, const domain::model_config::ModelConfig& choice);

// A stage's default worker count from its calibration, when that was measured
// with this local model file; otherwise `fallback`.
std::size_t calibrated_slots(const LlmTarget& target, const std::optional<domain::calibration::SlotCalibration>& calibration,
                             std::size_t fallback);

}  // namespace clients::llm
