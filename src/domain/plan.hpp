#pragma once
// The render plan: the self-contained description of one clip that the
// renderer executes. Segments are kept source ranges in play order, each with
// the windows that make up the picture while it plays; the tracks of
// plan_tracks.hpp lie on the clip's own timeline.
//
// Time bases: segment bounds, window and b-roll keyframe times and b-roll spans
// are source time; every key beginning "tl_" is clip time (the segments joined
// end to end). Window frames are fractions of the output frame (origin top
// left); views are fractions of the source picture.
//
// The plan builder writes the plan into the clip row as compact JSON and hands
// the same value to the renderer; the clip editor sends whole plans back to
// export. Both readers accept every record as an object (keys in any order,
// unknown keys skipped) or as an array of its values in key order, and check
// kinds only: what a plan means (segments present, lengths positive) is
// checked by the code that renders it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "json/record.hpp"
#include "domain/plan_tracks.hpp"

namespace domain::plan {

// How a framing travels from the previous keyframe to this one.
enum class Ease { None, Linear, EaseIn, EaseOut, EaseInOut };

enum class BrollMedia { Footage, Image };

// A framing of a source picture: its centre as fractions of the picture,
// magnification (1 = the largest region of the framing's aspect that fits),
// and the region's aspect (absent: the aspect of the window showing it).
struct SrcView {
  double cx = 0.5;
  double cy = 0.5;
  double zoom = 1;
  std::optional<double> aspect;
  bool operator==(const SrcView&) const = default;
};

struct PlanKey {
  std::int64_t t_ms = 0;  // source time
  SrcView view;
  Ease ease = Ease::None;
  bool operator==(const PlanKey&) const = default;
};

// A rectangle in fractions of the output frame.
struct NormRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool operator==(const NormRect&) const = default;
};

struct Dims {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const Dims&) const = default;
};

struct PlanBroll {
  std::string asset_id;
  BrollMedia media = BrollMedia::Footage;
  Dims dims;
  std::int64_t src_start_ms = 0;  // the file's media time 0 plays here
  std::int64_t src_end_ms = 0;
  SrcView view;
  std::optional<std::vector<PlanKey>> keys;
  bool muted = true;
  std::vector<VolumePoint> volume;  // in the file's media time
  bool operator==(const PlanBroll&) const = default;
};

struct PlanWindow {
  NormRect frame;
  bool facecam = false;  // drawn as a circle in the square of the frame's smaller side
  bool contain = false;  // the framed region shown whole inside the frame
  SrcView src;           // the fixed framing; the first keyframe's view when keys exist
  std::optional<std::vector<PlanKey>> keys;  // ascending t_ms; absent or empty: src
  std::optional<PlanBroll> broll;
  bool operator==(const PlanWindow&) const = default;
};

struct PlanSegment {
  std::int64_t src_start_ms = 0;
  std::int64_t src_end_ms = 0;  // excluded
  std::vector<PlanWindow> windows;  // drawing order: non-facecam first, then facecam
  bool operator==(const PlanSegment&) const = default;
};

struct RenderPlan {
  std::string ratio;  // "W:H", as the job's layout configuration has it
  std::vector<PlanSegment> segments;
  std::vector<PlanFx> color_fx;
  std::vector<PlanText> texts;
  std::optional<PlanCaption> caption;
  std::optional<PlanCensor> censor;
  std::vector<PlanMusic> music;
  std::vector<VolumePoint> voice_volume;
  std::vector<PlanWatermark> watermarks;
  bool operator==(const RenderPlan&) const = default;
};

// Compact JSON, every key in table order, absent optionals as null. A number
// that is not finite fails the write (it would store a plan that never reads
// back); producers never make one.
error::Result<std::string> serialize_render_plan(const RenderPlan& plan);
// A plan from JSON text (such as the clip row's plan column); only white space
// may follow it.
error::Result<RenderPlan> parse_render_plan(std::string_view text);
// A plan from a value the command layer has already parsed.
error::Result<RenderPlan> render_plan_from_value(const nlohmann::json& value);

// Clip length of a segment list: the sum of max(0, end - start).
std::int64_t clip_length_ms(const std::vector<PlanSegment>& segments);

constexpr auto describe_json(const Ease*) {
  using namespace json::record;
  return enumeration<Ease>("Ease", name(Ease::None, "none"), name(Ease::Linear, "linear"),
                           name(Ease::EaseIn, "ease-in"), name(Ease::EaseOut, "ease-out"),
                           name(Ease::EaseInOut, "ease-in-out"));
}

constexpr auto describe_json(const BrollMedia*) {
  using namespace json::record;
  return enumeration<BrollMedia>("BrollMedia", name(BrollMedia::Footage, "footage"),
                                 name(BrollMedia::Image, "image"));
}

constexpr auto describe_json(const SrcView*) {
  using namespace json::record;
  return record<SrcView>("SrcView", field("cx", &SrcView::cx), field("cy", &SrcView::cy),
                         field("zoom", &SrcView::zoom), field("aspect", &SrcView::aspect));
}

constexpr auto describe_json(const PlanKey*) {
  using namespace json::record;
  return record<PlanKey>("PlanKey", field("t_ms", &PlanKey::t_ms), field("view", &PlanKey::view),
                         field("ease", &PlanKey::ease));
}

constexpr auto describe_json(const NormRect*) {
  using namespace json::record;
  return record<NormRect>("NormRect", field("x", &NormRect::x), field("y", &NormRect::y), field("w", &NormRect::w),
                          field("h", &NormRect::h));
}

constexpr auto describe_json(const Dims*) {
  using namespace json::record;
  return record<Dims>("Dims", field("w", &Dims::w), field("h", &Dims::h));
}

constexpr auto describe_json(const PlanBroll*) {
  using namespace json::record;
  return record<PlanBroll>("PlanBroll", field("asset_id", &PlanBroll::asset_id), field("media", &PlanBroll::media),
                           field("dims", &PlanBroll::dims), field("src_start_ms", &PlanBroll::src_start_ms),
                           field("src_end_ms", &PlanBroll::src_end_ms), field("view", &PlanBroll::view),
                           field("keys", &PlanBroll::keys), field("muted", &PlanBroll::muted).or_default(),
                           field("volume", &PlanBroll::volume).or_default());
}

constexpr auto describe_json(const PlanWindow*) {
  using namespace json::record;
  return record<PlanWindow>("PlanWindow", field("frame", &PlanWindow::frame),
                            field("facecam", &PlanWindow::facecam).or_default(),
                            field("contain", &PlanWindow::contain).or_default(), field("src", &PlanWindow::src),
                            field("keys", &PlanWindow::keys), field("broll", &PlanWindow::broll));
}

constexpr auto describe_json(const PlanSegment*) {
  using namespace json::record;
  return record<PlanSegment>("PlanSegment", field("src_start_ms", &PlanSegment::src_start_ms),
                             field("src_end_ms", &PlanSegment::src_end_ms), field("windows", &PlanSegment::windows));
}

constexpr auto describe_json(const RenderPlan*) {
  using namespace json::record;
  return record<RenderPlan>("RenderPlan", field("ratio", &RenderPlan::ratio),
                            field("segments", &RenderPlan::segments), field("color_fx", &RenderPlan::color_fx),
                            field("texts", &RenderPlan::texts), field("caption", &RenderPlan::caption),
                            field("censor", &RenderPlan::censor), field("music", &RenderPlan::music),
                            field("voice_volume", &RenderPlan::voice_volume).or_default(),
                            field("watermarks", &RenderPlan::watermarks).or_default());
}

}  // namespace domain::plan
