#pragma once
// The configuration of one Get Clips run, stored as JSON with its job: the range
// of source time, detection, captions, branding (the watermark), layout, editing
// style and the language model. Absent sections and keys take the defaults that
// the member initialisers below give.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/model_config.hpp"
#include "domain/text_style.hpp"
#include "json/record.hpp"

namespace domain::pipeline_config {

using model_config::ModelConfig;
using text_style::CaptionStyle;

// The source a clip is rendered from. Any text but exactly "full_hd" reads as Hd.
enum class RenderQuality { Hd, FullHd };
// Written as "hd" or "full_hd"; any other text reads as "hd".
constexpr std::string_view typescript_name(const RenderQuality*) { return "string"; }

struct DetectionConfig {
  std::string genre;
  std::array<std::uint32_t, 2> clip_length{};   // [minimum, maximum] whole seconds
  std::string prompt;
  std::optional<std::uint32_t> max_clips;       // read leniently, see clip_count
  bool operator==(const DetectionConfig&) const = default;
};

struct LayoutConfig {
  std::string ratio;
  std::string mode;
  RenderQuality quality = RenderQuality::Hd;
  bool operator==(const LayoutConfig&) const = default;
};

struct CaptionConfig {
  bool enabled = true;
  double x = 0.5;        // centre of the caption block, fraction of the frame width
  double y = 0.82;       // fraction of the frame height
  std::uint32_t size = 50;
  CaptionStyle style = text_style::default_caption_style();
  bool operator==(const CaptionConfig&) const = default;
};

struct BrandingConfig {
  std::optional<std::string> watermark_path;   // absent: no watermark
  double x = 85.0;       // percent of the frame width
  double y = 8.0;        // percent of the frame height
  std::uint32_t size = 12;
  std::uint32_t opacity = 100;
  bool operator==(const BrandingConfig&) const = default;
};

struct EditingStyleConfig {
  bool enabled = true;
  bool sfx = false;
  std::string music = "None";
  std::string color_effect = "original";
  bool color_effect_auto = false;
  bool broll = false;
  std::string prompt;
  std::vector<std::string> music_pool;
  std::vector<std::string> broll_pool;
  bool operator==(const EditingStyleConfig&) const = default;
};

struct PipelineConfig {
  std::array<double, 2> range{};    // [start, end] seconds of source time
  DetectionConfig detection;
  CaptionConfig captions;
  BrandingConfig branding;
  LayoutConfig layout;
  EditingStyleConfig editing_style;
  ModelConfig model;
  bool operator==(const PipelineConfig&) const = default;
};

// The lenient "max_clips": a whole number above 0 written without fraction or
// exponent, lowered to 4294967295; anything else is no count.
std::optional<std::uint32_t> clip_count(const json::record::Value& v);
// The lenient pools: the string elements of an array; anything else is empty.
std::vector<std::string> string_pool(const json::record::Value& v);

constexpr auto describe_json(const DetectionConfig*) {
  using namespace json::record;
  return record<DetectionConfig>("DetectionConfig",
                                 field("genre", &DetectionConfig::genre),
                                 field("clip_length", &DetectionConfig::clip_length),
                                 field("prompt", &DetectionConfig::prompt),
                                 lenient("max_clips", &DetectionConfig::max_clips, clip_count));
}

constexpr auto describe_json(const LayoutConfig*) {
  using namespace json::record;
  return record<LayoutConfig>("LayoutConfig",
                              field("ratio", &LayoutConfig::ratio),
                              field("mode", &LayoutConfig::mode),
                              field("quality", &LayoutConfig::quality).or_default());
}

constexpr auto describe_json(const CaptionConfig*) {
  using namespace json::record;
  return record<CaptionConfig>("CaptionConfig",
                               field("enabled", &CaptionConfig::enabled).or_default(),
                               field("x", &CaptionConfig::x).or_default(),
                               field("y", &CaptionConfig::y).or_default(),
                               field("size", &CaptionConfig::size).or_default(),
                               field("style", &CaptionConfig::style).or_default());
}

constexpr auto describe_json(const BrandingConfig*) {
  using namespace json::record;
  return record<BrandingConfig>("BrandingConfig",
                                field("watermark_path", &BrandingConfig::watermark_path).or_default(),
                                field("x", &BrandingConfig::x).or_default(),
                                field("y", &BrandingConfig::y).or_default(),
                                field("size", &BrandingConfig::size).or_default(),
                                field("opacity", &BrandingConfig::opacity).or_default());
}

constexpr auto describe_json(const EditingStyleConfig*) {
  using namespace json::record;
  return record<EditingStyleConfig>("EditingStyleConfig",
                                    field("enabled", &EditingStyleConfig::enabled).or_default(),
                                    field("sfx", &EditingStyleConfig::sfx).or_default(),
                                    field("music", &EditingStyleConfig::music).or_default(),
                                    field("color_effect", &EditingStyleConfig::color_effect).or_default(),
                                    field("color_effect_auto", &EditingStyleConfig::color_effect_auto).or_default(),
                                    field("broll", &EditingStyleConfig::broll).or_default(),
                                    field("prompt", &EditingStyleConfig::prompt).or_default(),
                                    lenient("music_pool", &EditingStyleConfig::music_pool, string_pool),
                                    lenient("broll_pool", &EditingStyleConfig::broll_pool, string_pool));
}

constexpr auto describe_json(const PipelineConfig*) {
  using namespace json::record;
  return record<PipelineConfig>("PipelineConfig",
                                field("range", &PipelineConfig::range),
                                field("detection", &PipelineConfig::detection),
                                field("captions", &PipelineConfig::captions),
                                field("branding", &PipelineConfig::branding).or_default(),
                                field("layout", &PipelineConfig::layout),
                                field("editing_style", &PipelineConfig::editing_style).or_default(),
                                field("model", &PipelineConfig::model).or_default());
}

// ----- what the editing-style values mean

enum class MusicMode { None, Auto, NoSong };
// "None" and "auto" in any letter case; any other text gives no song either.
MusicMode music_mode(std::string_view music);

// True when the editing prompt is empty or only white space (Unicode), so the
// built-in prompt stays in use.
bool is_blank_prompt(std::string_view prompt);

// The eight colour grades in the order the language model numbers them.
inline constexpr std::array<std::string_view, 8> color_effects{
    "original", "vivid", "warm", "vintage", "faded", "dramatic", "bw", "noir"};
// The model's numbered answer as a grade; outside the list, or none, is "original".
std::string_view color_effect_at(std::optional<std::int64_t> index);

// The items whose id equals one of the pool's texts exactly, in their order.
template <class T, class Id>
std::vector<T> kept_by_pool(const std::vector<T>& items, const std::vector<std::string>& pool, Id id_of) {
  std::vector<T> kept;
  for (const auto& item : items) {
    for (const auto& id : pool) {
      if (id_of(item) == id) {
        kept.push_back(item);
        break;
      }
    }
  }
  return kept;
}

// Limits songs to the music pool; an empty pool, or one that keeps nothing,
// leaves every item.
template <class T, class Id>
std::vector<T> limit_to_pool(const std::vector<T>& items, const std::vector<std::string>& pool, Id id_of) {
  auto kept = kept_by_pool(items, pool, id_of);
  return kept.empty() ? items : kept;
}

// The B-roll pool filters footage and images alike; both full lists come back
// only when neither keeps anything.
template <class T, class Id>
std::pair<std::vector<T>, std::vector<T>> limit_broll_to_pool(const std::vector<T>& footage,
                                                              const std::vector<T>& images,
                                                              const std::vector<std::string>& pool, Id id_of) {
  auto f = kept_by_pool(footage, pool, id_of);
  auto i = kept_by_pool(images, pool, id_of);
  if (f.empty() && i.empty()) return {footage, images};
  return {std::move(f), std::move(i)};
}

}  // namespace domain::pipeline_config

// RenderQuality has a reading rule of its own: any text, "full_hd" exactly for FullHd.
template <>
struct json::record::Codec<domain::pipeline_config::RenderQuality> {
  static bool read(Reader& r, domain::pipeline_config::RenderQuality& out);
  static void write(Writer& w, domain::pipeline_config::RenderQuality v);
};
