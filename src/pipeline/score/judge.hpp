#pragma once
// The judge: a language model rates each planned clip's transcript from 0 to
// 1 for its viral potential, one clip at a time. A clip whose request fails
// for a passing reason (a transient cloud failure) gets the neutral 0.5; the
// run fails with the first such failure only when no clip got an answer. An
// answer that cannot be read is no failure either: it scores 0.5.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "json/record.hpp"
#include "pipeline/edit/plan.hpp"
#include "pipeline/model_stage.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/transcribe/model.hpp"

namespace pipeline::score {

using pipeline::edit::EditedClip;

// The judge's requests: context per slot of its own local server, answer limit.
struct ScoreSettings {
  std::uint32_t ctx = 4096;
  std::uint32_t max_tokens = 64;
};

// The judge's answer: {"score": n} or [n].
struct RawScore {
  float score = 0;
};
constexpr auto describe_json(const RawScore*) {
  using namespace json::record;
  return record<RawScore>("RawScore", field("score", &RawScore::score));
}

inline constexpr float kNeutralScore = 0.5f;

// The judge's system text.
std::string_view judge_prompt();
nlohmann::json score_schema();
// "Clip title: {}\nClip transcript:\n{}": the trimmed title and the trimmed
// texts of the segments overlapping each kept range, joined with blanks.
std::string clip_text(const pipeline::transcribe::Transcript& transcript, const EditedClip& clip);
// The answer's score clamped to 0..1; 0.5 when it does not read.
float parse_score(std::string_view answer);

// One score per clip, in clip order; no model is opened for no clips.
error::Result<std::vector<float>> score_clips(const model_stage::ModelRun& run,
                                              const pipeline::transcribe::Transcript& transcript,
                                              const std::vector<EditedClip>& clips, const ScoreSettings& settings,
                                              const progress::ProgressFn& progress);

}  // namespace pipeline::score
