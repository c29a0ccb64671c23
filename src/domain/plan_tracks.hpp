#pragma once
// The clip-time tracks of a render plan: text overlays, the caption track with
// its pages and words, colour effects, music beds, volume envelopes, censored
// spans and watermarks. Every time here is clip time (milliseconds from the
// rendered clip's first frame), except the volume points of a music bed (from
// the bed's start) and of a b-roll (its media time). Positions are fractions
// of the output frame. Readers check kinds only: inverted spans, empty pages
// and out-of-order points read as they stand and the renderer decides.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/text_style.hpp"
#include "json/record.hpp"

namespace domain::plan {

using domain::text_style::CaptionStyle;
using domain::text_style::TextStyle;

// One point of a level envelope in dB: linear between points, constant outside.
struct VolumePoint {
  std::int64_t t_ms = 0;
  double db = 0;
  bool operator==(const VolumePoint&) const = default;
};

struct PlanText {
  std::int64_t tl_start_ms = 0;
  std::int64_t tl_end_ms = 0;
  std::string content;
  TextStyle style;
  double x = 0;
  double y = 0;
  std::uint32_t size = 0;
  bool operator==(const PlanText&) const = default;
};

struct PlanWord {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const PlanWord&) const = default;
};

struct PlanPage {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::vector<PlanWord> words;
  bool operator==(const PlanPage&) const = default;
};

struct PlanCaption {
  std::int64_t tl_start_ms = 0;
  std::int64_t tl_end_ms = 0;
  double x = 0;
  double y = 0;
  std::uint32_t size = 0;
  CaptionStyle style;
  std::vector<PlanPage> pages;
  bool operator==(const PlanCaption&) const = default;
};

struct PlanFx {
  std::int64_t tl_start_ms = 0;
  std::int64_t tl_end_ms = 0;
  std::string effect;
  bool operator==(const PlanFx&) const = default;
};

struct PlanMusic {
  std::string asset_id;
  std::int64_t tl_start_ms = 0;
  std::int64_t tl_end_ms = 0;
  std::int64_t song_offset_ms = 0;
  std::vector<VolumePoint> volume;  // from the bed's start
  bool operator==(const PlanMusic&) const = default;
};

struct CensorSpan {
  std::int64_t tl_start_ms = 0;
  std::int64_t tl_end_ms = 0;
  bool operator==(const CensorSpan&) const = default;
};

struct PlanCensor {
  std::vector<CensorSpan> spans;
  std::optional<std::string> sfx_asset_id;  // absent: the spans are only muted
  bool operator==(const PlanCensor&) const = default;
};

struct PlanWatermark {
  std::string path;
  std::int64_t tl_start_ms = 0;
  std::int64_t tl_end_ms = 0;
  double x = 0;
  double y = 0;
  std::uint32_t size = 0;     // percent of the output width
  std::uint32_t opacity = 0;  // percent, 100 and above opaque
  bool operator==(const PlanWatermark&) const = default;
};

constexpr auto describe_json(const VolumePoint*) {
  using namespace json::record;
  return record<VolumePoint>("VolumePoint", field("t_ms", &VolumePoint::t_ms), field("db", &VolumePoint::db));
}

constexpr auto describe_json(const PlanText*) {
  using namespace json::record;
  return record<PlanText>("PlanText", field("tl_start_ms", &PlanText::tl_start_ms),
                          field("tl_end_ms", &PlanText::tl_end_ms), field("content", &PlanText::content),
                          field("style", &PlanText::style), field("x", &PlanText::x), field("y", &PlanText::y),
                          field("size", &PlanText::size));
}

constexpr auto describe_json(const PlanWord*) {
  using namespace json::record;
  return record<PlanWord>("PlanWord", field("text", &PlanWord::text), field("start_ms", &PlanWord::start_ms),
                          field("end_ms", &PlanWord::end_ms));
}

constexpr auto describe_json(const PlanPage*) {
  using namespace json::record;
  return record<PlanPage>("PlanPage", field("start_ms", &PlanPage::start_ms), field("end_ms", &PlanPage::end_ms),
                          field("words", &PlanPage::words));
}

constexpr auto describe_json(const PlanCaption*) {
  using namespace json::record;
  return record<PlanCaption>("PlanCaption", field("tl_start_ms", &PlanCaption::tl_start_ms),
                             field("tl_end_ms", &PlanCaption::tl_end_ms), field("x", &PlanCaption::x),
                             field("y", &PlanCaption::y), field("size", &PlanCaption::size),
                             field("style", &PlanCaption::style), field("pages", &PlanCaption::pages));
}

constexpr auto describe_json(const PlanFx*) {
  using namespace json::record;
  return record<PlanFx>("PlanFx", field("tl_start_ms", &PlanFx::tl_start_ms), field("tl_end_ms", &PlanFx::tl_end_ms),
                        field("effect", &PlanFx::effect));
}

constexpr auto describe_json(const PlanMusic*) {
  using namespace json::record;
  return record<PlanMusic>("PlanMusic", field("asset_id", &PlanMusic::asset_id),
                           field("tl_start_ms", &PlanMusic::tl_start_ms), field("tl_end_ms", &PlanMusic::tl_end_ms),
                           field("song_offset_ms", &PlanMusic::song_offset_ms),
                           field("volume", &PlanMusic::volume).or_default());
}

constexpr auto describe_json(const CensorSpan*) {
  using namespace json::record;
  return record<CensorSpan>("CensorSpan", field("tl_start_ms", &CensorSpan::tl_start_ms),
                            field("tl_end_ms", &CensorSpan::tl_end_ms));
}

constexpr auto describe_json(const PlanCensor*) {
  using namespace json::record;
  return record<PlanCensor>("PlanCensor", field("spans", &PlanCensor::spans),
                            field("sfx_asset_id", &PlanCensor::sfx_asset_id));
}

constexpr auto describe_json(const PlanWatermark*) {
  using namespace json::record;
  return record<PlanWatermark>("PlanWatermark", field("path", &PlanWatermark::path),
                               field("tl_start_ms", &PlanWatermark::tl_start_ms),
                               field("tl_end_ms", &PlanWatermark::tl_end_ms), field("x", &PlanWatermark::x),
                               field("y", &PlanWatermark::y), field("size", &PlanWatermark::size),
                               field("opacity", &PlanWatermark::opacity));
}

}  // namespace domain::plan
