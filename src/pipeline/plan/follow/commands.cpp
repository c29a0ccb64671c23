/*
 * Computes camera follow keys for a range of a video from its stored faces and speaker analysis.
 * load_follow_inputs does the reading; follow_target and follow_preset work only on what it
 * loaded. plan_follow and plan_preset_follows join the two steps for a single call, and a failed
 * read comes back as their error.
 */
#include "pipeline/plan/follow/commands.hpp"

#include "error/try.hpp"
#include "pipeline/active_speaker/records.hpp"
#include "pipeline/active_speaker/timeline.hpp"
#include "pipeline/faces/stage.hpp"
#include "pipeline/plan/follow/person.hpp"

namespace pipeline::plan::follow {

FollowIntent parse_follow_intent(std::string_view text) {
  if (text == "speaker") return FollowIntent::Speaker;
  if (text == "subject") return FollowIntent::Subject;
  // Any other text, including one in different case, means a window that follows nobody.
  return FollowIntent::Fixed;
}

error::Result<FollowInputs> load_follow_inputs(std::string_view video_id, std::int64_t start_ms, std::int64_t end_ms) {
  BROLVEK_TRY(faces, faces::read_faces(video_id));
  // A video without stored faces is no error: the inputs stay empty, and follow_preset then
  // answers no shots. This test must precede the calls below, which dereference the faces.
  if (!*faces) return FollowInputs{};
  BROLVEK_TRY(speaker, active_speaker::read_analysis(video_id));
  BROLVEK_TRY(paths, faces::follow_paths_in_range(**faces, video_id, start_ms, end_ms));
  FollowInputs inputs;
  inputs.paths = std::move(*paths);
  // The timeline covers the same stretch as the paths, so follow_speaker can read both over one
  // range.
  inputs.timeline = active_speaker::speaker_timeline({{start_ms, end_ms}}, **faces, *speaker);
  return inputs;
}

FollowResult follow_target(const FollowInputs& inputs, const domain::time_range::TimeRange& range, double aspect,
                           double src_w, double src_h, const FollowTarget& target) {
  const auto person = [&](std::uint64_t id) {
    FollowResult r{std::nullopt, follow_person(inputs.paths, id, range.start_ms, range.end_ms, aspect, src_w, src_h)};
    // The id is set only when keys came back, so a person who cannot be followed in this range is
    // answered without an id.
    if (!r.keys.empty()) r.person_id = id;
    return r;
  };
  if (const auto* p = std::get_if<PersonTarget>(&target)) return person(p->person_id);
  if (std::holds_alternative<SpeakerTarget>(target)) {
    // No person is named even when there are keys, because they come from the speaker timeline and
    // not from one chosen id.
    return {std::nullopt,
            follow_speaker(inputs.paths, inputs.timeline, range.start_ms, range.end_ms, aspect, src_w, src_h)};
  }
  // std::get relies on FreshTarget being the only alternative left; a new kind of target needs its
  // own branch above, or this throws.
  const auto fresh = pick_fresh_person(inputs.paths, std::get<FreshTarget>(target).taken);
  // When no untaken person is found, the result has neither id nor keys.
  if (!fresh) return {};
  return person(*fresh);
}

error::Result<FollowResult> plan_follow(std::string_view video_id, const domain::time_range::TimeRange& range,
                                        double aspect, double src_w, double src_h, const FollowTarget& target) {
  // The stored data is read again on each call. For several targets over one range, load once and
  // call follow_target for each.
  BROLVEK_TRY(inputs, load_follow_inputs(video_id, range.start_ms, range.end_ms));
  return follow_target(*inputs, range, aspect, src_w, src_h, target);
}

std::vector<ShotFollows> follow_preset(const FollowInputs& inputs, const domain::time_range::TimeRange& range,
                                       const std::vector<domain::plan::NormRect>& frames, const std::vector<FollowIntent>& intents,
                                       double out_w, double out_h, double src_w, double src_h) {
  // Without paths there is nothing to follow: no shot says anything.
  if (inputs.paths.empty()) return {};
  return layout_shot_follows(frames, intents, inputs.paths, inputs.timeline, range.start_ms, range.end_ms, out_w,
                             out_h, src_w, src_h);
}

error::Result<std::vector<ShotFollows>> plan_preset_follows(std::string_view video_id,
                                                            const domain::time_range::TimeRange& range,
                                                            const std::vector<domain::plan::NormRect>& frames,
                                                            const std::vector<FollowIntent>& intents, double out_w,
                                                            double out_h, double src_w, double src_h) {
  // Inputs are loaded for exactly the range that is planned, so paths and timeline match the shots
  // asked for.
  BROLVEK_TRY(inputs, load_follow_inputs(video_id, range.start_ms, range.end_ms));
  return follow_preset(*inputs, range, frames, intents, out_w, out_h, src_w, src_h);
}

}  // namespace pipeline::plan::follow
