#pragma once
// What the render stage gathers for one clip beside its row, read-only while
// the plan is built: the job's layout, caption and branding settings, the
// video's silences, the clip range's follow paths and speaker timeline, the
// b-roll assets it can show, the frame sizes, and the transcript if any.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/pipeline_config.hpp"
#include "domain/time_range.hpp"
#include "pipeline/faces/follow.hpp"
#include "pipeline/peaks.hpp"
#include "pipeline/plan/follow/timeline.hpp"
#include "domain/plan.hpp"
#include "pipeline/transcribe/model.hpp"

namespace pipeline::plan {

// A b-roll file the clip may show: its picture size (each side at least 2),
// whether it is a still image, and whether its own sound is left out.
struct BrollAsset {
  domain::plan::Dims dims;
  bool still = false;
  bool muted = true;
  bool operator==(const BrollAsset&) const = default;
};

// Turns the transcript's words into caption pages on the clip timeline, given
// the kept ranges after cut snapping and the silences. The render stage hands
// in the caption page builder it draws captions with.
using CaptionPagesFn = std::function<std::vector<domain::plan::PlanPage>(
    const transcribe::Transcript&, const std::vector<domain::time_range::TimeRange>&,
    const std::vector<peaks::SilenceSpan>&)>;

struct PlanInputs {
  domain::pipeline_config::LayoutConfig layout;
  domain::pipeline_config::CaptionConfig captions;
  domain::pipeline_config::BrandingConfig branding;
  std::vector<peaks::SilenceSpan> silences;
  std::vector<faces::FollowPath> follow_paths;
  follow::SpeakerTimeline speaker_timeline;
  std::map<std::string, BrollAsset> broll_assets;  // by asset id, compared byte for byte
  std::uint32_t source_w = 0;
  std::uint32_t source_h = 0;
  domain::plan::Dims out;
  const transcribe::Transcript* transcript = nullptr;  // none: no transcript; outlives the build
  CaptionPagesFn caption_pages;  // none: no captions
};

}  // namespace pipeline::plan
