/*
 * Decides how a job's stages reach a language model and opens it. shared_server_plan sizes one
 * local server for several stages; stage_llm takes the slot holding that plan and either reuses or
 * starts the shared server, or opens a client for the one stage. The resulting handle has either
 * its own client or a backend to the slot's server, and max_concurrency and backend choose by
 * that. model_unready and calibrated_slots answer questions beforehand without opening a model.
 */
#include "clients/llm.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "config/ort.hpp"
#include "config/parallel.hpp"
#include "error/try.hpp"

namespace clients::llm {

namespace {

// Worker defaults without a stored calibration of the model stages.
constexpr std::size_t kDefaultDetectWorkers = 2;
constexpr std::size_t kDefaultEditWorkers = 4;
constexpr std::size_t kDefaultCloudConcurrency = 4;

// Holds the slot for exclusive use while the shared server is looked up or started.
struct SlotLease {
  SharedServerSlot& slot;
  explicit SlotLease(SharedServerSlot& s) : slot(s) {
    assert(!slot.in_use && "the shared-server slot is used by two stages at once");
    slot.in_use = true;
  }
  // Cleared by the destructor, so an early error return inside the lease also frees the slot. The
  // flag makes nobody wait; it only exposes overlapping use.
  ~SlotLease() { slot.in_use = false; }
};

error::Result<StageLlm> own(const LlmTarget& target, const LlamaOptions& options, const std::string& run_tag) {
  BROLVEK_TRY(client, LlmClient::open(target, options, run_tag));
  StageLlm stage;
  stage.own = std::move(*client);
  return stage;
}

}  // namespace

error::Result<LlmClient> LlmClient::open(const LlmTarget& target, const LlamaOptions& options, const std::string& run_tag) {
  if (const auto* cloud = std::get_if<CloudTarget>(&target)) {
    auto client = openai::OpenAiClient::create(cloud->api_key, cloud->model, cloud->effort);
    client.prompt_cache_key = run_tag;
    return LlmClient{std::move(client)};
  }
  const auto& local = std::get<LocalTarget>(target);
  // Multiplied in 64 bits, then clamped: 16384 × 262144 is 2^32, which would wrap to 0 in 32 bits.
  // A parallel of 0 counts as 1, here and in the server's slot count.
  const std::uint64_t context = std::uint64_t{options.ctx_per_slot} * std::max<std::uint32_t>(options.parallel, 1);
  BROLVEK_TRY(server, llama::LlamaServer::start({local.model_path, local.libs_dir,
                                                 static_cast<std::uint32_t>(std::min<std::uint64_t>(context, UINT32_MAX)),
                                                 options.no_gpu, std::max<std::uint32_t>(options.parallel, 1),
                                                 local.thinking_off, options.ready_within}));
  return LlmClient{std::move(*server)};
}

LlmBackend LlmClient::backend() const {
  // The local backend copies the server's address and HTTP agent, not its ownership, so this
  // client must outlive the requests.
  if (const auto* server = std::get_if<std::shared_ptr<llama::LlamaServer>>(&model)) return llama::backend(**server);
  return openai::backend(std::get<openai::OpenAiClient>(model));
}

bool LlmClient::is_local() const { return std::holds_alternative<std::shared_ptr<llama::LlamaServer>>(model); }

namespace {

std::size_t slots_or(const std::optional<domain::calibration::SlotCalibration>& calibration, std::size_t fallback) {
  return calibration ? static_cast<std::size_t>(std::max<std::uint64_t>(calibration->slots, 1)) : fallback;
}

}  // namespace

SharedServerPlan shared_server_plan(const domain::pipeline_config::EditingStyleConfig& editing_style,
                                    const std::optional<domain::calibration::SlotCalibration>& detect,
                                    const std::optional<domain::calibration::SlotCalibration>& edit) {
  const bool detect_cpu = config::ort::env_flag("BROLVEK_DETECT_DISABLE_GPU");
  const bool edit_cpu = config::ort::env_flag("BROLVEK_EDIT_DISABLE_GPU");
  const bool score_cpu = config::ort::env_flag("BROLVEK_SCORE_DISABLE_GPU");
  // One server has one GPU setting, so all three must agree; two comparisons cover the third pair.
  // The empty plan is disabled, which sends stage_llm to one client per stage.
  if (detect_cpu != edit_cpu || edit_cpu != score_cpu) {
    std::fputs("llm: per-stage GPU flags disagree \u2014 keeping one server per stage\n", stderr);
    return {};
  }
  const std::size_t edit_workers =
      editing_style.enabled ? config::parallel::env_usize("BROLVEK_EDIT_WORKERS", slots_or(edit, kDefaultEditWorkers))
                            : 0;
  const std::size_t detect_workers =
      config::parallel::env_usize("BROLVEK_DETECT_WORKERS", slots_or(detect, kDefaultDetectWorkers));
  // With nothing calibrated or overridden this is max(2, 4, 1) = 4, or 2 when the editing style is
  // off. The 1 keeps a plan from having no slots.
  const std::size_t slots = std::max<std::size_t>({detect_workers, edit_workers, 1});
  return SharedServerPlan{true, kSharedContextPerSlot, static_cast<std::uint32_t>(std::min<std::size_t>(slots, UINT32_MAX))};
}

void release(SharedServerSlot& slot) { slot.server.reset(); }

std::size_t StageLlm::max_concurrency(std::size_t requested) const {
  // With 4 slots, 8 requested gives 4 and 0 requested gives 1.
  if (!own) return std::max<std::size_t>(1, std::min<std::size_t>(slots, requested));
  if (own->is_local()) return requested;
  const auto cap = config::parallel::env_usize("BROLVEK_OPENAI_MAX_CONCURRENCY", kDefaultCloudConcurrency);
  return std::min(cap, requested);
}

LlmBackend StageLlm::backend() const { return own ? own->backend() : shared; }

error::Result<StageLlm> stage_llm(SharedServerSlot& slot, const LlmTarget& target, const LlamaOptions& options,
                                  const std::string& run_tag) {
  if (!slot.plan.enabled || std::holds_alternative<CloudTarget>(target) || slot.fell_back) {
    return own(target, options, run_tag);
  }
  {
    SlotLease lease(slot);
    // The stage that starts the server supplies no_gpu and ready_within; context and slots come
    // from the plan, and later stages reuse the server whatever their options.
    if (!slot.server) {
      auto started =
          LlmClient::open(target, {slot.plan.ctx_per_slot, slot.plan.slots, options.no_gpu, options.ready_within}, run_tag);
      // Only a server that gave up on the shared context may start smaller; one
      // that hung, was cancelled or is missing would only do the same again.
      if (!started && !llama::exited_during_start(started.error())) return error::fail(started.error());
      if (!started) {
        std::fprintf(stderr, "llm: shared server would not start (%s); falling back to one server per stage\n",
                     error::display(started.error()).c_str());
        // Remembered in the slot, so later stages skip the shared attempt and go straight to their
        // own client.
        slot.fell_back = true;
      } else {
        slot.server = std::move(*started);
      }
    }
  }
  if (slot.fell_back) return own(target, options, run_tag);
  StageLlm stage;
  // Borrowed from the slot: the handle works only while slot.server is kept.
  stage.shared = slot.server->backend();
  stage.slots = slot.plan.slots;
  return stage;
}

std::optional<error::AppError> model_unready(db::Db& db, const domain::model_config::ModelConfig& choice) {
  auto target = resolve_model(db, choice);
  if (!target) return std::move(target.error());
  const auto* local = std::get_if<LocalTarget>(&*target);
  if (!local) return std::nullopt;
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as missing, as
  // does a folder.
  if (std::filesystem::is_regular_file(local->model_path, ec)) return std::nullopt;
  return llama::model_not_on_disk(local->model_path);
}

std::size_t calibrated_slots(const LlmTarget& target,
                             const std::optional<domain::calibration::SlotCalibration>& calibration, std::size_t fallback) {
  const auto* local = std::get_if<LocalTarget>(&target);
  // Only the file name is compared, so a moved model keeps its calibration while slots measured
  // with a differently named file are ignored.
  if (!local || !calibration || calibration->model != local->model_path.filename().string()) return fallback;
  return slots_or(calibration, fallback);
}

}  // namespace clients::llm
