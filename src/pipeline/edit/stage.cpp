/*
 * Turns a job's candidates into planned clips. run_edit_stage loads the candidates, transcript,
 * speakers, settings and media, hands them to edit_moments and writes the plan last, so an error
 * on the way returns before write_edit_plan. edit_moments builds one system text, one schema and
 * one set of catalogues, checks that every request fits, then opens the model and runs edit_moment
 * on a pool of workers that share an EditWorkerContext. The size check and the request both take
 * their segments from moment_window, so what was measured is what is sent.
 */
#include "pipeline/edit/stage.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "domain/prompt.hpp"
#include "error/try.hpp"

namespace pipeline::edit {

namespace {

using pipeline::transcribe::Transcript;

// Only a default handed to open_model; the pool's real size is the concurrency that comes back
// with the model.
constexpr std::size_t kDefaultWorkers = 4;
constexpr std::uint64_t kTokensPerLine = 18;

// Shared time over covered time: 0–60 s and 30–90 s share 30 s of 90 s, which gives about 0.33.
// Ranges that lie apart or only touch give 0.
float overlap_ratio(const ClipCandidate& a, const ClipCandidate& b) {
  const auto inter = std::min(a.end_ms, b.end_ms) - std::max(a.start_ms, b.start_ms);
  if (inter <= 0) return 0.0f;
  const auto uni = (a.end_ms - a.start_ms) + (b.end_ms - b.start_ms) - inter;
  if (uni <= 0) return 0.0f;
  return static_cast<float>(inter) / static_cast<float>(uni);
}

// One tagged segment anywhere in the transcript is enough, because all moments share one system
// text, even those whose own lines carry no tag.
bool any_speaker(const pipeline::detect::SegmentSpeakers& speakers) {
  return std::ranges::any_of(speakers, [](const auto& s) { return s.has_value(); });
}

// Checked for every moment before the model opens: the request (system
// text, the moment's transcript lines, the answer) must fit a local context.
error::Result<void> moment_fits(const clients::llm::LlmTarget& target, const EditWorkerContext& context,
                                const Transcript& transcript, const pipeline::detect::SegmentSpeakers& speakers,
                                const ClipCandidate& moment) {
  const auto [first, end] = moment_window(transcript, moment);
  const auto user = moment_transcript(transcript, speakers, first, end);
  // The per-line allowance grows with the window: 10 segments add 180 tokens on top of both texts
  // and the full answer budget.
  const auto tokens = model_stage::text_tokens(context.system) + model_stage::text_tokens(user) +
                      kTokensPerLine * (end - first) + context.settings.max_tokens;
  const auto what = fmt::format("the transcript of the moment \"{}\"", moment.title);
  return model_stage::check_fits(target, tokens, context.settings.ctx, what, error::edit);
}

}  // namespace

// With a threshold of 0.5 and candidates 0–60, 10–60 and 50–100 s, the second overlaps the first
// by 50/60 and is dropped, while the third overlaps it by 10/100 and stays.
std::vector<ClipCandidate> select_moments(const std::vector<ClipCandidate>& candidates, float threshold) {
  auto longest_first = candidates;
  std::stable_sort(longest_first.begin(), longest_first.end(), [](const ClipCandidate& a, const ClipCandidate& b) {
    // Start minus end is the negated length, so the smaller value is the longer clip. Equal
    // lengths keep their input order, and the earlier candidate wins.
    return a.start_ms - a.end_ms < b.start_ms - b.end_ms;
  });
  std::vector<ClipCandidate> kept;
  for (const auto& candidate : longest_first) {
    // Compared with kept moments only, so a dropped candidate cannot push out another. An overlap
    // equal to the threshold is still kept.
    const bool repeat =
        std::ranges::any_of(kept, [&](const ClipCandidate& k) { return overlap_ratio(candidate, k) > threshold; });
    if (!repeat) kept.push_back(candidate);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ClipCandidate& a, const ClipCandidate& b) { return a.start_ms < b.start_ms; });
  return kept;
}

// For segments 0–5, 5–10 and 10–15 s, a moment of 5–10 s gives {1, 2}: a segment that merely
// touches either edge is left out.
std::pair<std::size_t, std::size_t> moment_window(const Transcript& transcript, const ClipCandidate& moment) {
  const auto& segments = transcript.segments;
  const auto n = segments.size();
  const auto after_start =
      std::ranges::find_if(segments, [&](const auto& s) { return s.end_ms > moment.start_ms; }) - segments.begin();
  const auto first = static_cast<std::size_t>(after_start) == n ? 0 : static_cast<std::size_t>(after_start);
  const auto j = static_cast<std::size_t>(
      std::ranges::find_if(segments, [&](const auto& s) { return s.start_ms >= moment.end_ms; }) - segments.begin());
  // A moment that falls in a pause has j equal to first, and first + 1 still gives it one segment:
  // with segments 0–5 and 20–25 s, the moment 8–12 s gives {1, 2}. The cap at n turns an empty
  // transcript into {0, 0}.
  return {first, std::min(n, std::max(j, first + 1))};
}

// Needs the context's transcript, segment_speakers and backend to be set, which edit_moments does
// only after the model is open.
error::Result<EditedClip> edit_moment(const ClipCandidate& moment, const EditWorkerContext& context) {
  const auto [first, end] = moment_window(*context.transcript, moment);
  const auto user = moment_transcript(*context.transcript, *context.segment_speakers, first, end);
  auto answer = context.backend->complete(context.system, user, context.schema, context.settings.max_tokens);
  if (!answer) return error::fail(model_stage::interrupted_if_cancelled(std::move(answer.error()), error::internal));
  // The prompt numbers its lines as in the whole transcript, so resolve_plan gets the full
  // transcript with the same [first, end) the model was shown.
  return resolve_plan(*answer, *context.transcript, first, end, context.settings, moment, context.catalogs);
}

error::Result<std::vector<EditedClip>> edit_moments(const model_stage::ModelRun& run, const Transcript& transcript,
                                                    const std::vector<ClipCandidate>& candidates,
                                                    const pipeline::detect::SpeakerContext& speakers,
                                                    const EditSettings& settings, const MediaLists& media,
                                                    const progress::ProgressFn& progress) {
  // Having nothing to edit is not an error: the empty list returns before a model is opened, and
  // run_edit_stage still writes it as the plan.
  if (candidates.empty() || transcript.segments.empty()) return std::vector<EditedClip>{};
  const auto moments = select_moments(candidates, settings.moment_overlap);
  if (moments.empty()) return std::vector<EditedClip>{};

  EditWorkerContext context;
  // The catalogues come first because the system text and the schema are both built from them and
  // must describe the same numbered entries.
  context.catalogs = prompt_catalogs(media.songs, media.footage, media.images, settings);
  context.system = build_prompt(settings, context.catalogs, any_speaker(speakers.segment_speakers), speakers.genders);
  context.schema = plan_schema(settings, context.catalogs);
  context.settings = settings;
  // The least any request needs, with no transcript lines yet. Testing it first lets the error
  // name the instructions and lists instead of blaming the first moment.
  const auto least = model_stage::text_tokens(context.system) + settings.max_tokens;
  BROLVEK_TRY_VOID(model_stage::check_fits(run.target, least, settings.ctx,
                                           "the edit instructions with the song and B-roll lists", error::edit));

  // One moment that does not fit fails the whole stage, so no request is spent on the others.
  for (const auto& moment : moments) {
    BROLVEK_TRY_VOID(moment_fits(run.target, context, transcript, speakers.segment_speakers, moment));
  }

  BROLVEK_TRY(model, model_stage::open_model(run, moments.size(), kDefaultWorkers, "BROLVEK_EDIT_WORKERS",
                                             "BROLVEK_EDIT_DISABLE_GPU", settings.ctx));
  config::parallel::WorkerTally tally;
  // These pointers are null until here, which is why moment_fits takes the transcript and speakers
  // as arguments. They refer to this function's arguments and locals, so the workers must be
  // finished before it returns.
  context.transcript = &transcript;
  context.segment_speakers = &speakers.segment_speakers;
  context.backend = model->backend;
  context.target = &run.target;
  context.tally = &tally;

  // The lambda supplies the clip for a tolerated failure; plain_cut needs only the settings and
  // the moment, not an answer.
  BROLVEK_TRY(clips, config::parallel::run_edit_workers<ClipCandidate, EditedClip>(
      std::span<const ClipCandidate>(moments), model->concurrency, context, edit_moment,
      [](const ClipCandidate& moment, const EditWorkerContext& c) { return plain_cut(c.settings, moment); }, tally,
      progress));
  // Must come before the message: past this line a failed count above zero means that other
  // moments did get an answer, so it is only reported.
  BROLVEK_TRY_VOID(config::parallel::first_tolerated_error(tally));
  if (const auto failed = tally.failed.load(); failed > 0)
    fmt::print(stderr, "[edit] {}/{} moments fell back to a plain cut\n", failed, moments.size());
  // Reuse can only be limited here, over all clips together, since each worker resolves one moment
  // without seeing what the others chose.
  return limit_broll_reuse(std::move(*clips), kBrollReuseLimit);
}

// Fields not set here, such as moment_overlap, max_tokens and ctx, keep the defaults of
// EditSettings.
EditSettings edit_settings(const domain::pipeline_config::DetectionConfig& detection,
                           const domain::pipeline_config::EditingStyleConfig& style) {
  EditSettings settings;
  settings.prompt = style.prompt;
  settings.music = style.music;
  settings.music_pool = style.music_pool;
  settings.broll_pool = style.broll_pool;
  settings.color_effect = style.color_effect;
  settings.broll = style.broll;
  settings.color_effect_auto = style.color_effect_auto;
  settings.sfx = style.sfx;
  settings.min_secs = detection.clip_length[0];
  settings.max_secs = detection.clip_length[1];
  return settings;
}

// Lists are read first and narrowed after. A kind that is switched off is not queried and stays
// empty.
error::Result<MediaLists> media_lists(db::Db& db, const EditSettings& settings) {
  using store::asset::AssetKind;
  MediaLists media;
  if (!domain::prompt::equals_ignoring_ascii_case(settings.music, "none")) {
    BROLVEK_TRY(songs, store::asset::list_by_kind(db, AssetKind::Song));
    media.songs = std::move(*songs);
  }
  if (settings.broll) {
    BROLVEK_TRY(footage, store::asset::list_by_kind(db, AssetKind::Footage));
    BROLVEK_TRY(images, store::asset::list_by_kind(db, AssetKind::Image));
    media.footage = std::move(*footage);
    media.images = std::move(*images);
  }
  if (!settings.music_pool.empty()) {
    auto pooled = filter_pool(media.songs, settings.music_pool);
    // A pool is a preference: when none of its ids is found, the full song list stays on offer.
    if (!pooled.empty()) media.songs = std::move(pooled);
  }
  if (!settings.broll_pool.empty()) {
    auto footage = filter_pool(media.footage, settings.broll_pool);
    auto images = filter_pool(media.images, settings.broll_pool);
    // Footage and images are decided together. A pool that names only footage empties the image
    // list, while one that matches neither leaves both lists whole.
    if (!footage.empty() || !images.empty()) {
      media.footage = std::move(footage);
      media.images = std::move(images);
    }
  }
  return media;
}

error::Result<void> run_edit_stage(db::Db& db, std::string_view video_id, std::string_view job_id,
                                   const domain::pipeline_config::DetectionConfig& detection,
                                   const domain::pipeline_config::EditingStyleConfig& style,
                                   const domain::model_config::ModelConfig& model,
                                   clients::llm::SharedServerSlot& slot, const progress::ProgressFn& progress) {
  BROLVEK_TRY(candidates, pipeline::detect::read_candidates(video_id, job_id));
  // Two separate cases: the line above returns a failed read, this one an artifact that does not
  // exist.
  if (!*candidates) return error::fail(error::edit("candidate artifact missing \u2014 run detect first"));
  BROLVEK_TRY(transcript, pipeline::detect::require_transcript(video_id, error::edit));
  BROLVEK_TRY(speakers, pipeline::detect::speaker_context(video_id, transcript->segments.size()));
  const auto settings = edit_settings(detection, style);
  BROLVEK_TRY(media, media_lists(db, settings));
  BROLVEK_TRY(target, clients::llm::resolve_model(db, model));
  const model_stage::ModelRun run{fmt::format("brolvek-edit-{}", job_id), std::move(*target), &slot,
                                  model_stage::stage_calibration(true)};
  BROLVEK_TRY(clips, edit_moments(run, *transcript, **candidates, *speakers, settings, *media, progress));
  return write_edit_plan(video_id, job_id, *clips);
}

}  // namespace pipeline::edit
