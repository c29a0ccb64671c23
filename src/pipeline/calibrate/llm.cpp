/*
 * Finds how many requests a local model server should be given at once. The trial takes the first
 * slot count the server will start with, then sends batches of simultaneous requests at in-flight
 * counts that fit those slots. Each batch runs twice and only the second pass is timed; its
 * answers per second become one measurement for the final pick. Start and sweep share one time
 * budget, and the sweep looks for a cancel only between batches, so a running batch is finished
 * first.
 */
#include "pipeline/calibrate/llm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "clients/llm.hpp"
#include "config/assets.hpp"
#include "config/ort.hpp"
#include "pipeline/calibrate/sweep.hpp"
#include "pipeline/edit.hpp"

namespace pipeline::calibrate::llm {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSentence = "The speaker explains the idea and then gives a concrete example. ";
constexpr std::size_t kMinUserBytes = 1000;

// Keeps the prompt beside its outcome, so the vector returned by one pass can be sent again as the
// next.
struct Request {
  std::string text;
  bool answered = false;
};

// The whole pass as one request each on its own thread; the requests come
// back in order, each marked with whether the model answered it, once every
// thread has ended.
std::vector<Request> request_pass(const clients::llm::LlmBackend& backend, std::vector<Request> requests,
                                  const nlohmann::json& schema) {
  // The threads share backend and schema by reference, which holds because they have all ended
  // before this returns.
  return join_trials<Request>(
      std::move(requests),
      [&](Request request) {
        // Only success counts: the answer's content and the error's text are both dropped.
        request.answered = backend->complete(kSystemText, request.text, schema, kAnswerTokens).has_value();
        return request;
      },
      [] { return Request{}; });
}

}  // namespace

// Whole sentences are added, so the text overshoots the minimum by less than one: for i = 0, 14
// bytes of heading plus 16 sentences of 65 make 1054.
std::string user_text(std::size_t i) {
  std::string text = fmt::format("Transcript {}:\n", i);
  while (text.size() < kMinUserBytes) text += kSentence;
  return text;
}

nlohmann::json answer_schema() {
  return {{"additionalProperties", false},
          {"properties", {{"summary", {{"type", "string"}}}}},
          {"required", {"summary"}},
          {"type", "object"}};
}

// Failed requests add to the time but not to the count: 3 answers out of 4 in 2 s give 1.5.
double slot_trials_scope(const clients::llm::LlmBackend& backend, std::uint64_t in_flight) {
  const auto schema = answer_schema();
  std::vector<Request> requests;
  for (std::uint64_t i = 0; i < in_flight; ++i) requests.push_back({user_text(i)});
  requests = request_pass(backend, std::move(requests), schema);
  for (auto& r : requests) r.answered = false;
  const auto began = Clock::now();
  requests = request_pass(backend, std::move(requests), schema);
  const auto answered = std::count_if(requests.begin(), requests.end(), [](const Request& r) { return r.answered; });
  return static_cast<double>(answered) / elapsed_seconds(Clock::now() - began);
}

error::Result<TrialResult<domain::calibration::SlotCalibration>> calibrate_llm(std::string_view stage, std::uint32_t ctx_per_slot,
                                                          std::string_view gpu_switch,
                                                          std::chrono::nanoseconds budget, const ProgressFn& progress,
                                                          const CancelFn& cancel) {
  const auto start = Clock::now();
  const auto& row = clients::llm::lookup_catalog({"local", std::string(clients::llm::kLocalModelId)});
  if (!on_disk(config::assets::model_path(row.local_file)) ||
      !on_disk(config::assets::tool_path("llama-server")))
    return error::fail(error::llama("the local model is not on disk yet \u2014 skipping the LLM measurement"));
  const auto target = clients::llm::local_model_paths(row);
  const bool no_gpu = config::ort::env_flag(gpu_switch);
  progress(0.05, CalibrationPhase::LoadingModel);

  std::optional<clients::llm::LlmClient> client;
  std::uint32_t started = 0;
  TrialResult<domain::calibration::SlotCalibration> out;
  // The list has to end with 1: only a failure at one slot returns the start error, and the code
  // after the loop needs client to be set.
  for (const auto slots : kStartSlots) {
    if (cancel()) return error::fail(cancelled_error());
    // The server's start is part of the trial's time: it waits no longer than what is left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget - (Clock::now() - start));
    // The cast drops fractions, so 0.9 ms left already counts as none.
    if (left <= std::chrono::milliseconds(0))
      return error::fail(error::llama("the calibration time ran out before the model server started"));
    auto opened = clients::llm::LlmClient::open(target, {ctx_per_slot, slots, no_gpu, left}, "calibrate");
    if (opened) {
      client = std::move(*opened);
      started = slots;
      break;
    }
    // Checked before the failure is judged, so a cancel during the start is reported as a cancel.
    if (cancel()) return error::fail(cancelled_error());
    if (slots == 1)
      return error::fail(
          error::llama(fmt::format("calibration could not start the model at all: {}", error::display(opened.error()))));
    print_line(fmt::format("calibrate/{}: {} slots would not start ({}); stepping down", stage, slots,
                           error::display(opened.error())));
    // A failure at 4 slots records 3, even if the next count tried is 2; a later failure lowers it
    // again.
    out.section.ceiling = slots - 1;
  }
  const auto backend = client->backend();

  std::vector<Measurement> measured;
  std::chrono::nanoseconds previous{0};
  for (const auto k : kInFlight) {
    if (k > started) continue;
    if (cancel()) return error::fail(cancelled_error());
    // The last batch's duration, both passes included, predicts the next: 45 s spent plus 20 s
    // exceeds a budget of 60 s. The first batch is exempt, so a slow start still yields a
    // measurement.
    if (!measured.empty() && Clock::now() - start + previous > budget) {
      print_line(fmt::format("calibrate/{}: budget spent, stopping the sweep before {}", stage, k));
      break;
    }
    // Gives 0.2, 0.3875, 0.575 and so on; the cap matters from the fifth finished measurement,
    // where the sum would be 1.1375.
    progress(std::min(1.0, 0.2 + 0.25 * 0.75 * static_cast<double>(measured.size())), CalibrationPhase::TestingSlots);
    const auto began = Clock::now();
    const double throughput = slot_trials_scope(backend, k);
    previous = Clock::now() - began;
    print_line(fmt::format("calibrate/{}: {} slots -> {:.2f} completions/s", stage, k, throughput));
    out.samples.push_back({std::string(stage), "llama.cpp", k, throughput});
    measured.emplace_back(k, throughput);
  }
  if (!pick_worker_count(measured, kTolerance))
    return error::fail(error::llama("the model answered none of the calibration requests"));
  out.section.slots = *pick_worker_count(measured, kTolerance);
  out.section.model = std::string(row.local_file);
  progress(1.0, CalibrationPhase::Done);
  return out;
}

error::Result<TrialResult<domain::calibration::SlotCalibration>> calibrate_edit(std::chrono::nanoseconds budget, const ProgressFn& progress,
                                                           const CancelFn& cancel) {
  // The context size comes from default-built settings, so changing that default changes the
  // server this trial measures.
  return calibrate_llm("edit", edit::EditSettings{}.ctx, "BROLVEK_EDIT_DISABLE_GPU", budget, progress, cancel);
}

}  // namespace pipeline::calibrate::llm
