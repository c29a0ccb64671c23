#pragma once
// The caption script of a clip: pages of words centred on the caption anchor,
// wrapped to 88 % of the frame width. With an active look, every word gets its
// own events while it is spoken, drawn highlighted (and boxed when the active
// look has a box); without one each page shows plainly for its whole span.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/captions/font.hpp"
#include "domain/plan_tracks.hpp"

namespace pipeline::captions {

// None when no page is left to show.
std::optional<std::string> write_captions_ass(const domain::plan::PlanCaption& caption, const SubtitleFont& font,
                                              std::uint32_t width, std::uint32_t height);

namespace emit {

std::optional<std::string> emit_captions(const std::vector<domain::plan::PlanPage>& pages,
                                         const domain::text_style::CaptionStyle& style, double x, double y,
                                         std::uint32_t size, const SubtitleFont& font, std::uint32_t width,
                                         std::uint32_t height);

// The override blocks that switch the spoken word's look on and back off.
std::pair<std::string, std::string> active_tags(const domain::text_style::TextStyle& base,
                                                const std::optional<domain::text_style::CaptionActive>& active,
                                                const StyleMetrics& metrics);

}  // namespace emit
}  // namespace pipeline::captions
