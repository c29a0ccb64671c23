#pragma once
// Text looks: how a block of text and the words of a caption track are drawn.
// Keys are lower camel case (the interface's vocabulary) and absent optional
// parts are left out of the JSON rather than written as null. Lengths are in em.
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace domain::text_style {

struct TextOutline {
  double width = 0;
  std::string color;
  bool operator==(const TextOutline&) const = default;
};

struct TextShadow {
  double offset = 0;
  std::string color;
  double opacity = 0;
  bool operator==(const TextShadow&) const = default;
};

struct TextBox {
  std::string color;
  double opacity = 0;
  double pad_x = 0;
  double pad_y = 0;
  double radius = 0;
  bool operator==(const TextBox&) const = default;
};

struct TextStyle {
  std::string font;
  std::uint32_t weight = 0;
  bool uppercase = false;
  std::string color;
  std::optional<double> fill_opacity;
  std::optional<TextOutline> outline;
  std::optional<double> blur;
  std::optional<TextShadow> shadow;
  std::optional<TextBox> box;
  std::optional<double> tracking;
  std::optional<double> rotation;
  bool operator==(const TextStyle&) const = default;
};

// What changes for the word being spoken; present but empty changes nothing.
struct CaptionActive {
  std::optional<std::string> color;
  std::optional<TextOutline> outline;
  std::optional<TextBox> box;
  std::optional<double> size_scale;
  bool operator==(const CaptionActive&) const = default;
};

struct CaptionStyle {
  TextStyle base;
  std::optional<CaptionActive> active;
  bool operator==(const CaptionStyle&) const = default;
};

// The look captions get when a configuration names none: Anton 400 in capitals,
// white with a black outline and a soft shadow, the spoken word in yellow.
CaptionStyle default_caption_style();

constexpr auto describe_json(const TextOutline*) {
  using namespace json::record;
  return record<TextOutline>("TextOutline",
                             field("width", &TextOutline::width),
                             field("color", &TextOutline::color));
}

constexpr auto describe_json(const TextShadow*) {
  using namespace json::record;
  return record<TextShadow>("TextShadow",
                            field("offset", &TextShadow::offset),
                            field("color", &TextShadow::color),
                            field("opacity", &TextShadow::opacity));
}

constexpr auto describe_json(const TextBox*) {
  using namespace json::record;
  return record<TextBox>("TextBox",
                         field("color", &TextBox::color),
                         field("opacity", &TextBox::opacity),
                         field("padX", &TextBox::pad_x),
                         field("padY", &TextBox::pad_y),
                         field("radius", &TextBox::radius));
}

constexpr auto describe_json(const TextStyle*) {
  using namespace json::record;
  return record<TextStyle>("TextStyle",
                           field("font", &TextStyle::font),
                           field("weight", &TextStyle::weight),
                           field("uppercase", &TextStyle::uppercase).or_default().omit_if([](const bool& v) { return !v; }),
                           field("color", &TextStyle::color),
                           field("fillOpacity", &TextStyle::fill_opacity).omit_if_absent(),
                           field("outline", &TextStyle::outline).omit_if_absent(),
                           field("blur", &TextStyle::blur).omit_if_absent(),
                           field("shadow", &TextStyle::shadow).omit_if_absent(),
                           field("box", &TextStyle::box).omit_if_absent(),
                           field("tracking", &TextStyle::tracking).omit_if_absent(),
                           field("rotation", &TextStyle::rotation).omit_if_absent());
}

constexpr auto describe_json(const CaptionActive*) {
  using namespace json::record;
  return record<CaptionActive>("CaptionActive",
                               field("color", &CaptionActive::color).omit_if_absent(),
                               field("outline", &CaptionActive::outline).omit_if_absent(),
                               field("box", &CaptionActive::box).omit_if_absent(),
                               field("sizeScale", &CaptionActive::size_scale).omit_if_absent());
}

constexpr auto describe_json(const CaptionStyle*) {
  using namespace json::record;
  return record<CaptionStyle>("CaptionStyle",
                              field("base", &CaptionStyle::base),
                              field("active", &CaptionStyle::active).omit_if_absent());
}

}  // namespace domain::text_style
