/*
 * Validates a render plan in two passes: shape looks at the plan alone, against compares it with
 * the video and the media library. In shape, one Walk goes through the whole plan; its helpers
 * record a fault instead of returning it, and the loops stop once one is set. The order matters:
 * list lengths are bounded first, then segments are checked, and only then is the clip length
 * taken from them to bound the other tracks.
 */
#include "pipeline/plan/check.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "i18n/msg.hpp"

namespace pipeline::plan::check {

namespace {

using L = Limits;

// Fractions of a frame or a picture may carry rounding noise at their ends.
constexpr double kSlack = 1e-6;
// Gains of every envelope, in dB (-60 is silence).
constexpr double kQuietestDb = -60, kLoudestDb = 6;
// Style lengths (em), blur, rotation (degrees) and the like.
constexpr double kStyleMagnitude = 1000;

error::AppError invalid(std::string field) {
  return error::invalid_input(i18n::with(i18n::msg("error.export.invalidPlan"), "field", std::move(field)));
}

error::AppError too_large(std::string field, std::size_t max) {
  return error::invalid_input(
      i18n::with(i18n::with(i18n::msg("error.export.tooLarge"), "field", std::move(field)), "max", max));
}

std::string item(std::string_view list, std::size_t i) { return fmt::format("{}[{}]", list, i); }

// One walk over a plan that keeps the first fault it meets. Field names are
// joined only when something is wrong.
class Walk {
 public:
  // Holds the first fault only: bad and fits write it just when it is empty, so the order of the
  // checks decides which field is reported.
  std::optional<error::AppError> fault;

  // An empty name means that `at` is already the whole field, as for "ratio"; otherwise the two
  // are joined with a dot.
  void bad(const std::string& at, std::string_view name) {
    if (!fault) fault = invalid(name.empty() ? at : fmt::format("{}.{}", at, name));
  }
  // A count equal to max passes. The false answer lets a caller leave before it walks a list that
  // is too long.
  bool fits(const std::string& field, std::size_t count, std::size_t max) {
    if (count <= max) return true;
    if (!fault) fault = too_large(field, max);
    return false;
  }
  void number(const std::string& at, std::string_view name, double v, double lo, double hi) {
    // The isfinite test also refuses NaN, which a plain `v < lo || v > hi` would let through
    // because both comparisons are false for it.
    if (!(std::isfinite(v) && v >= lo && v <= hi)) bad(at, name);
  }
  void time(const std::string& at, std::string_view name, std::int64_t t, std::int64_t lo, std::int64_t hi) {
    if (t < lo || t > hi) bad(at, name);
  }
  // A span inside lo..hi that does not run backwards.
  void span(const std::string& at, std::int64_t start, std::int64_t end, std::int64_t lo, std::int64_t hi) {
    time(at, "tl_start_ms", start, lo, hi);
    // The start serves as the lower bound of the end. For 2000..1500 in a clip of 10000 ms the
    // start passes and tl_end_ms is reported; an empty span such as 2000..2000 passes.
    time(at, "tl_end_ms", end, start, hi);
  }
  void text(const std::string& at, std::string_view name, std::string_view value, std::size_t max) {
    // Counts bytes, not characters, so a letter that takes two bytes in UTF-8 uses up two of the
    // limit.
    if (value.size() > max) bad(at, name);
  }

  void view(const std::string& at, const domain::plan::SrcView& v) {
    // The slack forgives rounding only: a cx of 1.0000005 passes, 1.00001 does not.
    number(at, "cx", v.cx, -kSlack, 1 + kSlack);
    number(at, "cy", v.cy, -kSlack, 1 + kSlack);
    number(at, "zoom", v.zoom, 1 - kSlack, 8 + kSlack);
    if (v.aspect) number(at, "aspect", *v.aspect, 0.01, 100);
  }

  // `total` is the caller's running count over the whole plan, raised here before the keys are
  // walked. Its bound is tested in shape once all segments are done.
  void keys(const std::string& at, const std::optional<std::vector<domain::plan::PlanKey>>& list, std::size_t& total) {
    if (!list) return;
    if (!fits(at + ".keys", list->size(), L::kKeysPerTrack)) return;
    total += list->size();
    for (std::size_t i = 0; i < list->size() && !fault; ++i) {
      const auto here = item(at + ".keys", i);
      // Key times may be negative, unlike most times in a plan; they are held only within 100
      // hours either side of 0.
      time(here, "t_ms", (*list)[i].t_ms, -L::kTimeMs, L::kTimeMs);
      view(here + ".view", (*list)[i].view);
    }
  }

  // The caller picks the time range: the clip length for music and voice, the general 100 hour
  // bound for b-roll sound.
  void envelope(const std::string& field, const std::vector<domain::plan::VolumePoint>& points, std::int64_t lo, std::int64_t hi) {
    if (!fits(field, points.size(), L::kPoints)) return;
    for (std::size_t i = 0; i < points.size() && !fault; ++i) {
      const auto here = item(field, i);
      time(here, "t_ms", points[i].t_ms, lo, hi);
      number(here, "db", points[i].db, kQuietestDb, kLoudestDb);
    }
  }

  void style(const std::string& at, const domain::plan::TextStyle& s) {
    text(at, "font", s.font, L::kNameBytes);
    text(at, "color", s.color, L::kNameBytes);
    if (s.weight > 1000) bad(at, "weight");
    // One wide range in both directions serves lengths, blur, tracking and rotation alike. It
    // keeps out absurd or non-finite values and does not judge whether a style looks sensible.
    auto magnitude = [&](std::string_view name, double v) { number(at, name, v, -kStyleMagnitude, kStyleMagnitude); };
    if (s.fill_opacity) number(at, "fillOpacity", *s.fill_opacity, 0, 1);
    if (s.outline) {
      magnitude("outline.width", s.outline->width);
      text(at, "outline.color", s.outline->color, L::kNameBytes);
    }
    if (s.blur) magnitude("blur", *s.blur);
    if (s.shadow) {
      magnitude("shadow.offset", s.shadow->offset);
      number(at, "shadow.opacity", s.shadow->opacity, 0, 1);
      text(at, "shadow.color", s.shadow->color, L::kNameBytes);
    }
    if (s.box) box(at + ".box", *s.box);
    if (s.tracking) magnitude("tracking", *s.tracking);
    if (s.rotation) magnitude("rotation", *s.rotation);
  }

  void box(const std::string& at, const domain::text_style::TextBox& b) {
    text(at, "color", b.color, L::kNameBytes);
    number(at, "opacity", b.opacity, 0, 1);
    for (auto [name, v] : {std::pair{"padX", b.pad_x}, {"padY", b.pad_y}, {"radius", b.radius}})
      number(at, name, v, -kStyleMagnitude, kStyleMagnitude);
  }

  void caption_style(const std::string& at, const domain::plan::CaptionStyle& s) {
    style(at + ".base", s.base);
    // A style without an active part is complete with its base alone.
    if (!s.active) return;
    const auto active = at + ".active";
    if (s.active->color) text(active, "color", *s.active->color, L::kNameBytes);
    if (s.active->outline) {
      number(active, "outline.width", s.active->outline->width, -kStyleMagnitude, kStyleMagnitude);
      text(active, "outline.color", s.active->outline->color, L::kNameBytes);
    }
    if (s.active->box) box(active + ".box", *s.active->box);
    // A scale is a factor and must stay above 0, hence 0.1 to 10 instead of the signed style
    // range.
    if (s.active->size_scale) number(active, "sizeScale", *s.active->size_scale, 0.1, 10);
  }

  // A position in fractions of the frame and a size in its own unit.
  void placed(const std::string& at, double x, double y) {
    number(at, "x", x, -kSlack, 1 + kSlack);
    number(at, "y", y, -kSlack, 1 + kSlack);
  }
};

// "W:H" with two whole numbers above 0, or "none" (the source's aspect).
bool known_ratio(std::string_view ratio) {
  if (ratio == "none") return true;
  auto side = [](std::string_view digits) -> std::uint32_t {
    // Five digits reach at most 99999, so the sum below cannot overflow 32 bits before it is
    // compared with kRatioSide. 0 doubles as the failure answer, which refuses a side of "0" as
    // well.
    if (digits.empty() || digits.size() > 5) return 0;
    std::uint32_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return 0;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return v <= L::kRatioSide ? v : 0;
  };
  auto colon = ratio.find(':');
  if (colon == std::string_view::npos) return false;
  // "9:16" gives 9 and 16 and passes. "16:9:1" splits at its first colon, and the rest, "9:1",
  // fails on the second one.
  return side(ratio.substr(0, colon)) > 0 && side(ratio.substr(colon + 1)) > 0;
}

void windows(Walk& w, const std::string& at, const domain::plan::PlanSegment& seg, std::size_t& keys) {
  for (std::size_t j = 0; j < seg.windows.size() && !w.fault; ++j) {
    const auto& win = seg.windows[j];
    const auto here = item(at + ".windows", j);
    const auto frame = here + ".frame";
    w.number(frame, "x", win.frame.x, -kSlack, 1);
    w.number(frame, "y", win.frame.y, -kSlack, 1);
    // The upper bound shrinks with the window's position so that its right edge stays in the
    // frame: at x 0.25 the width may reach 0.75 plus slack. The lower bound refuses a width of 0.
    // The height works the same way with y.
    w.number(frame, "w", win.frame.w, kSlack, 1 + kSlack - win.frame.x);
    w.number(frame, "h", win.frame.h, kSlack, 1 + kSlack - win.frame.y);
    w.view(here + ".src", win.src);
    w.keys(here, win.keys, keys);
    if (!win.broll) continue;
    const auto& b = *win.broll;
    const auto broll = here + ".broll";
    w.text(broll, "asset_id", b.asset_id, L::kNameBytes);
    // Both sides are reported as the single field "dims", whether one is 0 or above the limit.
    if (b.dims.w == 0 || b.dims.h == 0 || b.dims.w > L::kDims || b.dims.h > L::kDims) w.bad(broll, "dims");
    w.time(broll, "src_start_ms", b.src_start_ms, 0, L::kTimeMs);
    w.time(broll, "src_end_ms", b.src_end_ms, b.src_start_ms, L::kTimeMs);
    w.view(broll + ".view", b.view);
    // B-roll keys add to the same count as the window's own keys.
    w.keys(broll, b.keys, keys);
    w.envelope(broll + ".volume", b.volume, 0, L::kTimeMs);
  }
}

}  // namespace

error::Result<void> shape(const domain::plan::RenderPlan& plan) {
  if (plan.segments.empty()) return error::fail(error::invalid_input(i18n::msg("error.export.noSegments")));
  // This loop runs before the segment count is tested, so a plan of 600 segments with a reversed
  // one among them answers zeroDuration and not tooLarge.
  for (const auto& seg : plan.segments) {
    if (seg.src_end_ms <= seg.src_start_ms)
      return error::fail(error::invalid_input(i18n::msg("error.export.zeroDuration")));
    // Too many windows share the noWindows key with none at all.
    if (seg.windows.empty() || seg.windows.size() > L::kWindows)
      return error::fail(error::invalid_input(i18n::msg("error.export.noWindows")));
  }

  Walk w;
  // Lengths first: nothing longer than its bound is walked.
  w.fits("segments", plan.segments.size(), L::kSegments);
  // Each length is tested even after a fault, but the first oversized list in this order is the
  // one reported.
  w.fits("color_fx", plan.color_fx.size(), L::kTrackItems);
  w.fits("texts", plan.texts.size(), L::kTrackItems);
  w.fits("music", plan.music.size(), L::kTrackItems);
  w.fits("watermarks", plan.watermarks.size(), L::kTrackItems);
  if (plan.censor) w.fits("censor.spans", plan.censor->spans.size(), L::kCensorSpans);
  if (plan.caption) w.fits("caption.pages", plan.caption->pages.size(), L::kPages);
  if (w.fault) return error::fail(*w.fault);

  if (!known_ratio(plan.ratio)) w.bad("ratio", "");
  std::size_t keys = 0;
  for (std::size_t i = 0; i < plan.segments.size() && !w.fault; ++i) {
    const auto at = item("segments", i);
    w.time(at, "src_start_ms", plan.segments[i].src_start_ms, 0, L::kTimeMs);
    w.time(at, "src_end_ms", plan.segments[i].src_end_ms, 0, L::kTimeMs);
    windows(w, at, plan.segments[i], keys);
  }
  // Tracks can each be within kKeysPerTrack and still be too many together: five tracks of 5000
  // keys make 25000, above the 20000 allowed.
  w.fits("keys", keys, L::kKeys);
  // Leaving here means that clip_length_ms is only handed segments whose source times lie within 0
  // and kTimeMs.
  if (w.fault) return error::fail(*w.fault);

  // The clip's own timeline: every track lies within it.
  const std::int64_t length = clip_length_ms(plan.segments);
  for (std::size_t i = 0; i < plan.color_fx.size() && !w.fault; ++i) {
    const auto at = item("color_fx", i);
    w.span(at, plan.color_fx[i].tl_start_ms, plan.color_fx[i].tl_end_ms, 0, length);
    w.text(at, "effect", plan.color_fx[i].effect, L::kNameBytes);
  }
  for (std::size_t i = 0; i < plan.texts.size() && !w.fault; ++i) {
    const auto& t = plan.texts[i];
    const auto at = item("texts", i);
    w.span(at, t.tl_start_ms, t.tl_end_ms, 0, length);
    w.text(at, "content", t.content, L::kTextBytes);
    w.style(at + ".style", t.style);
    w.placed(at, t.x, t.y);
    if (t.size > 1000) w.bad(at, "size");
  }
  if (plan.caption && !w.fault) {
    const auto& c = *plan.caption;
    w.span("caption", c.tl_start_ms, c.tl_end_ms, 0, length);
    w.placed("caption", c.x, c.y);
    if (c.size > 1000) w.bad("caption", "size");
    w.caption_style("caption.style", c.style);
    std::size_t words = 0;
    for (std::size_t i = 0; i < c.pages.size() && !w.fault; ++i) {
      const auto& page = c.pages[i];
      const auto at = item("caption.pages", i);
      w.time(at, "start_ms", page.start_ms, 0, length);
      w.time(at, "end_ms", page.end_ms, page.start_ms, length);
      // fits has already recorded the fault, so the break only ends the page loop, and the word
      // total tested below cannot replace it.
      if (!w.fits(at + ".words", page.words.size(), L::kWordsPerPage)) break;
      words += page.words.size();
      for (std::size_t k = 0; k < page.words.size() && !w.fault; ++k) {
        const auto word = item(at + ".words", k);
        w.text(word, "text", page.words[k].text, L::kWordBytes);
        // Only pages are tied to the clip. A word may begin before its page, or even before 0, so
        // its times get the wide signed range.
        w.time(word, "start_ms", page.words[k].start_ms, -L::kTimeMs, L::kTimeMs);
        w.time(word, "end_ms", page.words[k].end_ms, -L::kTimeMs, L::kTimeMs);
      }
    }
    // The page limits alone would allow 5000 pages of 200 words, a million in all; this total
    // holds them to 20000.
    w.fits("caption.pages.words", words, L::kWords);
  }
  if (plan.censor) {
    for (std::size_t i = 0; i < plan.censor->spans.size() && !w.fault; ++i)
      w.span(item("censor.spans", i), plan.censor->spans[i].tl_start_ms, plan.censor->spans[i].tl_end_ms, 0, length);
    if (plan.censor->sfx_asset_id) w.text("censor", "sfx_asset_id", *plan.censor->sfx_asset_id, L::kNameBytes);
  }
  for (std::size_t i = 0; i < plan.music.size() && !w.fault; ++i) {
    const auto& m = plan.music[i];
    const auto at = item("music", i);
    w.text(at, "asset_id", m.asset_id, L::kNameBytes);
    w.span(at, m.tl_start_ms, m.tl_end_ms, 0, length);
    w.time(at, "song_offset_ms", m.song_offset_ms, 0, L::kTimeMs);
    w.envelope(at + ".volume", m.volume, 0, length);
  }
  if (!w.fault) w.envelope("voice_volume", plan.voice_volume, 0, length);
  for (std::size_t i = 0; i < plan.watermarks.size() && !w.fault; ++i) {
    const auto& m = plan.watermarks[i];
    const auto at = item("watermarks", i);
    w.text(at, "path", m.path, L::kPathBytes);
    w.span(at, m.tl_start_ms, m.tl_end_ms, 0, length);
    w.placed(at, m.x, m.y);
    // These are the scales on which build_render_plan passes a watermark's size and opacity: 4 to
    // 40 and at most 100, not fractions.
    if (m.size < 4 || m.size > 40) w.bad(at, "size");
    if (m.opacity > 100) w.bad(at, "opacity");
  }
  if (w.fault) return error::fail(*w.fault);
  return {};
}

// Expects a plan that passed shape: only the end of each segment is compared with the video, since
// shape has shown that the start lies before it and not below 0. A context left at its default
// length of 0 therefore refuses every such plan. The callbacks must be set for the media kinds the
// plan names, because calling an empty std::function throws.
error::Result<void> against(const domain::plan::RenderPlan& plan, const Context& context) {
  for (const auto& seg : plan.segments)
    if (seg.src_end_ms > context.video_ms)
      return error::fail(error::invalid_input(i18n::msg("error.export.outsideVideo")));
  auto unknown = [] { return error::fail(error::invalid_input(i18n::msg("error.export.unknownMedia"))); };
  for (const auto& seg : plan.segments)
    for (const auto& win : seg.windows)
      if (win.broll && !context.broll_known(win.broll->asset_id)) return unknown();
  for (const auto& m : plan.music)
    if (!context.audio_known(m.asset_id)) return unknown();
  // The sound is looked up only when there are spans to play it over, so an unknown id without
  // spans does not refuse the plan.
  if (plan.censor && plan.censor->sfx_asset_id && !plan.censor->spans.empty() &&
      !context.audio_known(*plan.censor->sfx_asset_id))
    return unknown();
  for (const auto& m : plan.watermarks)
    if (!context.watermark_known(m.path)) return unknown();
  return {};
}

}  // namespace pipeline::plan::check
