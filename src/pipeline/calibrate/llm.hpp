#pragma once
// The language-model slot trials of the detect and edit stages: start the local
// model server with as many request slots as will start (6, 4, 2, then 1), then
// measure short completions per second with 1, 2, 4 and 6 requests in flight
// on that one server, and pick the smallest count within 12% of the best. A
// slot count that would not start (too little memory for its context) is the
// stage's ceiling. Every measurement is preceded by an untimed warm-up pass.
// The server's start waits no longer than the budget has left; only answered
// requests count, and a trial whose requests all failed has measured nothing.
//
// The server lives from its start until the trial returns, failures included;
// the detect trial's server is gone before the edit trial starts its own.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/llm_backend.hpp"
#include "error/error.hpp"
#include "domain/calibration.hpp"
#include "pipeline/calibrate/trial.hpp"

namespace pipeline::calibrate::llm {

inline constexpr std::uint32_t kStartSlots[] = {6, 4, 2, 1};
inline constexpr std::uint64_t kInFlight[] = {1, 2, 4, 6};
inline constexpr double kTolerance = 0.12;
inline constexpr std::uint32_t kAnswerTokens = 64;
inline constexpr std::string_view kSystemText = "You are benchmarking throughput. Answer with the required JSON only.";

error::Result<TrialResult<domain::calibration::SlotCalibration>> calibrate_llm(std::string_view stage, std::uint32_t ctx_per_slot,
                                                          std::string_view gpu_switch,
                                                          std::chrono::nanoseconds budget, const ProgressFn& progress,
                                                          const CancelFn& cancel);
// The edit stage's trial: its default context and its GPU switch.
error::Result<TrialResult<domain::calibration::SlotCalibration>> calibrate_edit(std::chrono::nanoseconds budget, const ProgressFn& progress,
                                                           const CancelFn& cancel);

// "Transcript {i}:\n" and the example sentence repeated until the text is
// longer than 999 bytes.
std::string user_text(std::size_t i);
// The answer schema: one required "summary" text, nothing else.
nlohmann::json answer_schema();

// One measurement of `in_flight` parallel requests (after a warm-up pass with
// the same texts): answered requests per second; failed requests do not count.
double slot_trials_scope(const clients::llm::LlmBackend& backend, std::uint64_t in_flight);

}  // namespace pipeline::calibrate::llm
