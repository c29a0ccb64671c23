#pragma once
// Colour looks and logo overlays of a rendered clip as ffmpeg filter texts.
// A look is a fixed chain switched on only inside its span of the clip
// timeline; a logo is a movie source scaled to a share of the frame width and
// laid with its centre at a point of the frame. Nothing here fails: a look
// without a filter, an empty span or an unusable logo simply drops out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/plan_tracks.hpp"

namespace pipeline::render {

// One logo ready for the filter graph.
struct WatermarkOverlay {
  std::string image_path;
  std::string scale_filter;
  std::string overlay_options;
  bool operator==(const WatermarkOverlay&) const = default;
};

// One colour look on a span of the clip timeline.
struct ColorSpan {
  std::string effect;
  std::int64_t tl_start_ms = 0;
  std::int64_t tl_end_ms = 0;
};

// The filter of "bw", "noir", "warm", "vivid", "faded", "vintage" or
// "dramatic" (exact, case-sensitive); none for any other name.
std::optional<std::string_view> color_effect_filter(std::string_view effect);
// Every comma-separated part of `filter` with its own enable window.
std::vector<std::string> timed_filter_parts(std::string_view filter, double start_s, double end_s);
// The timed chain of one look; none without a filter or for an empty span.
std::optional<std::string> color_effect_filter_entry(const ColorSpan& span);
// The timed chains of the looks that give one, in list order.
std::vector<std::string> collect_color_effect_filters(const std::vector<ColorSpan>& spans);
std::vector<ColorSpan> color_spans(const std::vector<domain::plan::PlanFx>& effects);
// The clip's whole colour chain, looks ordered by start (ties keep their
// order); none when no look gives a filter.
std::optional<std::string> color_fx_filter(std::vector<ColorSpan> spans);

// The path when it names an existing png, jpg, jpeg or webp file (extension in
// any letter case), else none.
std::optional<std::string> watermark_image_path(const std::optional<std::string>& path);
// "format=rgba,scale=<width>:-1", the width `size` (clamped to 4..40) percent
// of `output_width`, at least 1; below full opacity a colorchannelmixer alpha.
std::string watermark_scale_filter(std::uint32_t size, std::uint32_t opacity, std::uint32_t output_width);
// Centre of the logo at x and y percent of the frame (each clamped to 0..100).
std::string watermark_position(double x_percent, double y_percent);
// A plan watermark: centre as fractions, shown from its start up to its end.
std::optional<WatermarkOverlay> timed_watermark_overlay(std::uint32_t output_width,
                                                        const std::optional<std::string>& path, double x, double y,
                                                        std::uint32_t size, std::uint32_t opacity,
                                                        std::int64_t tl_start_ms, std::int64_t tl_end_ms);
// The overlay of one plan watermark, or none when its logo is unusable.
std::optional<WatermarkOverlay> plan_watermark_overlay(std::uint32_t output_width, const domain::plan::PlanWatermark& mark);
// The branding watermark: centre in percent, over the whole clip.
std::optional<WatermarkOverlay> branding_watermark_overlay(std::uint32_t output_width,
                                                           const std::optional<std::string>& path, double x_percent,
                                                           double y_percent, std::uint32_t size,
                                                           std::uint32_t opacity);

}  // namespace pipeline::render
