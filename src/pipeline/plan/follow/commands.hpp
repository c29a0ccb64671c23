#pragma once
// The editor's follow commands: the camera of one window for a target
// (a person, whoever speaks, or a person not yet taken), and the cameras of
// all windows of a layout preset shot by shot, both over one range of a video's stored
// face and active-speaker analyses. A video without a face analysis answers
// no keys; an unreadable analysis is the command's error. Nothing is written.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/time_range.hpp"
#include "error/error.hpp"
#include "pipeline/plan/follow/shots.hpp"
#include "pipeline/plan/follow/speaker.hpp"
#include "pipeline/plan/layout.hpp"

namespace pipeline::plan::follow {

struct PersonTarget {
  std::uint64_t person_id = 0;
  bool operator==(const PersonTarget&) const = default;
};
struct SpeakerTarget {
  bool operator==(const SpeakerTarget&) const = default;
};
struct FreshTarget {
  std::vector<std::uint64_t> taken;
  bool operator==(const FreshTarget&) const = default;
};
using FollowTarget = std::variant<PersonTarget, SpeakerTarget, FreshTarget>;

// The person followed (none for the speaker, and whenever there are no keys) and the keys.
struct FollowResult {
  std::optional<std::uint64_t> person_id;
  std::vector<domain::plan::PlanKey> keys;
  bool operator==(const FollowResult&) const = default;
};

struct FollowInputs {
  std::vector<faces::FollowPath> paths;
  SpeakerTimeline timeline;
};

constexpr auto describe_json(const PersonTarget*) {
  using namespace json::record;
  return record<PersonTarget>("Person", field("person_id", &PersonTarget::person_id));
}
constexpr auto describe_json(const SpeakerTarget*) {
  using namespace json::record;
  return record<SpeakerTarget>("Speaker");
}
constexpr auto describe_json(const FreshTarget*) {
  using namespace json::record;
  return record<FreshTarget>("Fresh", field("taken", &FreshTarget::taken));
}
constexpr auto describe_json(const FollowResult*) {
  using namespace json::record;
  return record<FollowResult>("FollowResult", field("person_id", &FollowResult::person_id),
                              field("keys", &FollowResult::keys));
}

// "speaker" and "subject" by exact text; anything else is Fixed.
FollowIntent parse_follow_intent(std::string_view text);

// The range's follow paths and speaker timeline; empty without faces.json.
error::Result<FollowInputs> load_follow_inputs(std::string_view video_id, std::int64_t start_ms, std::int64_t end_ms);

FollowResult follow_target(const FollowInputs& inputs, const domain::time_range::TimeRange& range, double aspect,
                           double src_w, double src_h, const FollowTarget& target);

error::Result<FollowResult> plan_follow(std::string_view video_id, const domain::time_range::TimeRange& range,
                                        double aspect, double src_w, double src_h, const FollowTarget& target);

// The preset's cameras as the render plans them: a shot of one person fills
// the frame in a layout of several Subject windows.
std::vector<ShotFollows> follow_preset(const FollowInputs& inputs, const domain::time_range::TimeRange& range,
                                       const std::vector<domain::plan::NormRect>& frames, const std::vector<FollowIntent>& intents,
                                       double out_w, double out_h, double src_w, double src_h);

error::Result<std::vector<ShotFollows>> plan_preset_follows(std::string_view video_id,
                                                            const domain::time_range::TimeRange& range,
                                                            const std::vector<domain::plan::NormRect>& frames,
                                                            const std::vector<FollowIntent>& intents, double out_w,
                                                            double out_h, double src_w, double src_h);

}  // namespace pipeline::plan::follow

namespace json::record {
template <>
struct Describe<pipeline::plan::follow::FollowTarget> {
  static constexpr auto get() {
    using namespace pipeline::plan::follow;
    return tagged<FollowTarget>("FollowTarget", "kind", alternative<PersonTarget>("person", "Person"),
                                alternative<SpeakerTarget>("speaker", "Speaker"),
                                alternative<FreshTarget>("fresh", "Fresh"));
  }
};
}  // namespace json::record
