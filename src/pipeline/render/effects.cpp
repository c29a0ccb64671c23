/*
 * Turns a plan's colour effects and watermarks into ffmpeg filter text, without running ffmpeg
 * itself. Colour spans are sorted by start, looked up in the table of looks, limited to their time
 * window and joined into one comma-separated chain, which post_chain in clip.cpp places ahead of
 * the subtitle filters. Watermarks take a separate path: the image file is checked first, then its
 * scale filter and its overlay options are built. Input that cannot be drawn yields nullopt or is
 * left out, not an error.
 */
#include "pipeline/render/effects.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "error/text.hpp"

namespace pipeline::render {

namespace {

// Each value is a chain that timed_filter_parts cuts at every comma, so no option value here may
// contain one. Each filter also needs at least one option, because the time window is appended
// after a colon.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kLooks{{
    {"bw", "eq=saturation=0:contrast=1.12"},
    {"noir", "eq=saturation=0:contrast=1.5:brightness=-0.04"},
    {"warm",
     "colorchannelmixer=rr=0.830:rg=0.215:rb=0.053:gr=0.098:gg=0.912:gb=0.047:br=0.076:bg=0.150:bb=0.757,"
     "eq=saturation=1.4:brightness=0.015"},
    {"vivid", "eq=saturation=1.6:contrast=1.08"},
    {"faded", "eq=contrast=0.82:brightness=0.07:saturation=0.82"},
    {"vintage",
     "colorchannelmixer=rr=0.757:rg=0.308:rb=0.076:gr=0.140:gg=0.874:gb=0.067:br=0.109:bg=0.214:bb=0.652,"
     "eq=contrast=0.9:brightness=0.04:saturation=1.15"},
    {"dramatic", "eq=contrast=1.3:brightness=-0.015:saturation=0.9"},
}};

// The text after the last dot of the file name; none for "logo" or ".logo".
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  auto ext = path.extension().string();
  // A name ending in a bare dot gives the extension ".", which the size test turns into none as
  // well.
  if (ext.size() < 2) return std::nullopt;
  return error::text::ascii_lower(ext.substr(1));
}

std::optional<WatermarkOverlay> overlay_with(std::uint32_t output_width, const std::optional<std::string>& path,
                                             std::uint32_t size, std::uint32_t opacity, std::string options) {
  auto image = watermark_image_path(path);
  if (!image) return std::nullopt;
  return WatermarkOverlay{std::move(*image), watermark_scale_filter(size, opacity, output_width), std::move(options)};
}

}  // namespace

std::optional<std::string_view> color_effect_filter(std::string_view effect) {
  for (const auto& [name, filter] : kLooks)
    if (name == effect) return filter;
  return std::nullopt;
}

// An enable option covers a single filter, so each filter of the chain gets its own copy. "warm"
// from 1 s to 2.5 s becomes two parts, each ending in enable='between(t,1.000,2.500)'. The quotes
// keep the commas inside between() from ending the filter.
std::vector<std::string> timed_filter_parts(std::string_view filter, double start_s, double end_s) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    auto comma = filter.find(',', from);
    auto part = filter.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    parts.push_back(fmt::format("{}:enable='between(t,{:.3f},{:.3f})'", part, start_s, end_s));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return parts;
}

std::optional<std::string> color_effect_filter_entry(const ColorSpan& span) {
  auto filter = color_effect_filter(span.effect);
  double start = static_cast<double>(span.tl_start_ms) / 1000.0;
  double end = static_cast<double>(span.tl_end_ms) / 1000.0;
  // An unknown effect, or a span that is empty or reversed, adds nothing to the chain.
  if (!filter || !(start < end)) return std::nullopt;
  auto parts = timed_filter_parts(*filter, start, end);
  std::string chain;
  for (const auto& p : parts) chain += (chain.empty() ? "" : ",") + p;
  return chain;
}

std::vector<std::string> collect_color_effect_filters(const std::vector<ColorSpan>& spans) {
  std::vector<std::string> chains;
  for (const auto& span : spans)
    if (auto chain = color_effect_filter_entry(span)) chains.push_back(std::move(*chain));
  return chains;
}

std::optional<std::string> color_fx_filter(std::vector<ColorSpan> spans) {
  // The sort works on the by-value copy. Being stable, it keeps spans with the same start in their
  // given order, which matters because overlapping looks are applied one after another.
  std::stable_sort(spans.begin(), spans.end(),
                   [](const ColorSpan& a, const ColorSpan& b) { return a.tl_start_ms < b.tl_start_ms; });
  auto chains = collect_color_effect_filters(spans);
  if (chains.empty()) return std::nullopt;
  std::string joined;
  for (const auto& c : chains) joined += (joined.empty() ? "" : ",") + c;
  return joined;
}

std::optional<std::string> watermark_image_path(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as absent instead of throwing.
  if (!std::filesystem::exists(*path, ec) || ec) return std::nullopt;
  auto ext = extension_of(*path);
  if (!ext || (*ext != "png" && *ext != "jpg" && *ext != "jpeg" && *ext != "webp")) return std::nullopt;
  return *path;
}

std::string watermark_scale_filter(std::uint32_t size, std::uint32_t opacity, std::uint32_t output_width) {
  // The size is a percentage of the output width, held to 4..40: size 15 at width 1080 gives 162
  // pixels. The height of -1 follows the image's proportions.
  double share = std::clamp<std::uint32_t>(size, 4, 40);
  // At least one pixel: 4 percent of a width of 10 would round to 0.
  double width = std::max(std::round(share * output_width / 100.0), 1.0);
  std::string filter = fmt::format("format=rgba,scale={}:-1", static_cast<std::uint64_t>(width));
  // Scales the alpha channel, which format=rgba guarantees is there; 45 becomes aa=0.45. At 100 or
  // more the image's own alpha is kept.
  if (opacity < 100) filter += fmt::format(",colorchannelmixer=aa={:.2f}", opacity / 100.0);
  return filter;
}

std::string watermark_position(double x_percent, double y_percent) {
  // NaN is caught first, since std::clamp would pass it through into the filter text.
  auto clamp = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 100.0); };
  // The percentages place the image's centre: x 50 with a 162 pixel mark on a 1080 pixel frame
  // gives 540 - 81 = 459. With eval=init the position is computed once, not per frame.
  return fmt::format("x=(W*{:.2f}/100)-(w/2):y=(H*{:.2f}/100)-(h/2):eval=init", clamp(x_percent), clamp(y_percent));
}

std::optional<WatermarkOverlay> timed_watermark_overlay(std::uint32_t output_width,
                                                        const std::optional<std::string>& path, double x, double y,
                                                        std::uint32_t size, std::uint32_t opacity,
                                                        std::int64_t tl_start_ms, std::int64_t tl_end_ms) {
  // Here x and y are fractions of the frame, so 0.5 becomes 50 percent. The window excludes its
  // end, so a mark starting exactly when another ends never shares a frame with it.
  auto options = fmt::format("{}:enable='gte(t,{:.3f})*lt(t,{:.3f})'", watermark_position(x * 100.0, y * 100.0),
                             static_cast<double>(tl_start_ms) / 1000.0, static_cast<double>(tl_end_ms) / 1000.0);
  return overlay_with(output_width, path, size, opacity, std::move(options));
}

std::optional<WatermarkOverlay> plan_watermark_overlay(std::uint32_t output_width, const domain::plan::PlanWatermark& mark) {
  return timed_watermark_overlay(output_width, mark.path, mark.x, mark.y, mark.size, mark.opacity, mark.tl_start_ms,
                                 mark.tl_end_ms);
}

std::vector<ColorSpan> color_spans(const std::vector<domain::plan::PlanFx>& effects) {
  std::vector<ColorSpan> spans;
  for (const auto& fx : effects) spans.push_back({fx.effect, fx.tl_start_ms, fx.tl_end_ms});
  return spans;
}

std::optional<WatermarkOverlay> branding_watermark_overlay(std::uint32_t output_width,
                                                           const std::optional<std::string>& path, double x_percent,
                                                           double y_percent, std::uint32_t size,
                                                           std::uint32_t opacity) {
  // Takes percentages as they are and sets no enable window, so the mark stays for the whole clip.
  return overlay_with(output_width, path, size, opacity, watermark_position(x_percent, y_percent));
}

}  // namespace pipeline::render
