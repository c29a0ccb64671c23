/*
 * Carries a render plan to and from JSON through its record descriptions, and measures clip
 * length.
 */
#include "domain/plan.hpp"

#include <algorithm>

namespace domain::plan {

error::Result<std::string> serialize_render_plan(const RenderPlan& plan) { return json::record::write(plan); }

error::Result<RenderPlan> parse_render_plan(std::string_view text) { return json::record::read<RenderPlan>(text); }

error::Result<RenderPlan> render_plan_from_value(const nlohmann::json& value) {
  return json::record::from_value<RenderPlan>(value);
}

std::int64_t clip_length_ms(const std::vector<PlanSegment>& segments) {
  std::int64_t total = 0;
  // An inverted segment adds 0 instead of shortening the total: 0 to 3000 and 5000 to 4000 give
  // 3000.
  for (const auto& s : segments) total += std::max<std::int64_t>(0, s.src_end_ms - s.src_start_ms);
  return total;
}

}  // namespace domain::plan
