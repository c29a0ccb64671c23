/*
 * Turns clips into model scores, one request per clip over a single opened model. score_clips
 * first builds and measures the texts, then sends them in order under one system prompt and answer
 * schema. parse_score reduces an answer to a float, and a shared tally decides whether a failed
 * request becomes a score or ends the run. The result lines up with the input by index, which the
 * caller relies on to pair scores with clips.
 */
#include "pipeline/score/judge.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/cancel.hpp"
#include "error/text.hpp"
#include "config/parallel.hpp"
#include "error/try.hpp"

namespace pipeline::score {

namespace {

constexpr std::string_view kJudgePrompt =
    "You are an expert short-form video editor judging finished vertical clips for viral potential.\n"
    "Read the clip's transcript and rate it from 0 to 1 for how likely it is to go viral. Reward moments that "
    "provoke a strong reaction \u2014 emotional peaks, surprise, controversy, vulnerability, humor and punchlines, "
    "and clear, quotable takeaways \u2014 and penalize setup, filler, and flat delivery. Use the FULL range and be "
    "honest \u2014 most clips are not exceptional:\n"
    "- 0.85-1.00: exceptional \u2014 a strong hook and payoff, would very likely go viral\n"
    "- 0.60-0.85: solid, clearly worth posting\n"
    "- 0.40-0.60: average\n"
    "- below 0.40: weak\n"
    "Respond with JSON only: an object with a \"score\" number between 0 and 1. Do not inflate.";

}  // namespace

std::string_view judge_prompt() { return kJudgePrompt; }

nlohmann::json score_schema() {
  return {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"score"}},
      {"properties", {{"score", {{"type", "number"}, {"minimum", 0}, {"maximum", 1}}}}},
  };
}

// Overlap is tested with strict comparisons, so touching is not enough: for a range of 1000 to
// 2000 ms, a segment of 2000 to 2500 ms is left out, while one of 1900 to 2500 ms goes in with its
// whole text. The outer loop runs over the ranges, so the text follows the order of the cut, and a
// segment that reaches into two ranges appears twice.
std::string clip_text(const pipeline::transcribe::Transcript& transcript, const EditedClip& clip) {
  std::vector<std::string_view> texts;
  for (const auto& range : clip.segments) {
    for (const auto& segment : transcript.segments) {
      if (!(segment.start_ms < range.end_ms && segment.end_ms > range.start_ms)) continue;
      const auto text = error::text::trim(segment.text);
      if (!text.empty()) texts.push_back(text);
    }
  }
  return fmt::format("Clip title: {}\nClip transcript:\n{}", error::text::trim(clip.title), fmt::join(texts, " "));
}

float parse_score(std::string_view answer) {
  auto read = json::record::read<RawScore>(answer);
  // An unreadable answer becomes a plain score here, so it never reaches the tally as a failure.
  if (!read) return kNeutralScore;
  return std::clamp(read->score, 0.0f, 1.0f);
}

error::Result<std::vector<float>> score_clips(const model_stage::ModelRun& run,
                                              const pipeline::transcribe::Transcript& transcript,
                                              const std::vector<EditedClip>& clips, const ScoreSettings& settings,
                                              const progress::ProgressFn& progress) {
  std::vector<float> scores;
  if (clips.empty()) return scores;
  // Every request is checked against a local context before the model opens.
  const auto system_tokens = model_stage::text_tokens(kJudgePrompt) + settings.max_tokens;
  // Built in clip order and reused by the request loop, so the text that was measured is the text
  // that is sent. One clip that is too long ends the run here, before any request has been made.
  std::vector<std::string> texts;
  for (const auto& clip : clips) {
    texts.push_back(clip_text(transcript, clip));
    const auto what = fmt::format("the transcript of the clip \"{}\"", clip.title);
    BROLVEK_TRY_VOID(model_stage::check_fits(run.target, system_tokens + model_stage::text_tokens(texts.back()),
                                             settings.ctx, what, error::score));
  }
  BROLVEK_TRY(model, model_stage::open_model(run, 1, 1, nullptr, "BROLVEK_SCORE_DISABLE_GPU", settings.ctx));
  const auto schema = score_schema();
  config::parallel::WorkerTally tally;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    // Tested before each request; returning here drops the scores gathered so far.
    if (config::cancel::is_cancelled()) return error::fail(error::score("aborted: interrupted"));
    auto answer = model->backend->complete(kJudgePrompt, texts[i], schema, settings.max_tokens);
    // The float passes through a double because the tally's outcome is a double. A failed request
    // stays an error at this point, and record_score_outcome either supplies a value for it or
    // hands back an error that ends the loop.
    error::Result<double> judged = answer ? error::Result<double>(parse_score(*answer))
                                          : error::fail(model_stage::interrupted_if_cancelled(
                                                std::move(answer.error()), error::score));
    BROLVEK_TRY(outcome, config::parallel::record_score_outcome(tally, std::move(judged)));
    scores.push_back(static_cast<float>(*outcome));
    // Counts finished clips, failed ones included: after the second of four it reports 0.5.
    if (progress) progress(static_cast<double>(i + 1) / static_cast<double>(clips.size()));
  }
  // Has to follow the loop, since whether any clip got an answer is known only once all have been
  // tried.
  BROLVEK_TRY_VOID(config::parallel::first_tolerated_error(tally));
  if (const auto failed = tally.failed.load(); failed > 0)
    fmt::print(stderr, "[score] {}/{} clips scored neutral \u2014 the judge didn't answer\n", failed, clips.size());
  return scores;
}

}  // namespace pipeline::score
