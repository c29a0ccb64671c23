/*
 * Box overlap measures, the sampling step, and access to a video's stored analysis.
 */
#include "pipeline/faces/model.hpp"

#include <algorithm>
#include <cmath>

#include "config/artifacts.hpp"
#include "pipeline/stored_record.hpp"

namespace pipeline::faces {

float shared_area(const FaceBox& a, const FaceBox& b) {
  // Boxes that lie apart give a negative extent; clamping each axis keeps two negatives from
  // multiplying into a positive area.
  const float w = std::max(std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x), 0.0f);
  const float h = std::max(std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y), 0.0f);
  return w * h;
}

float iou(const FaceBox& a, const FaceBox& b) {
  const float inter = shared_area(a, b);
  // The shared part is in both areas, so it is taken off once.
  const float uni = a.w * a.h + b.w * b.h - inter;
  return uni > 0.0f ? inter / uni : 0.0f;
}

std::int64_t grid_step_ms(float sample_fps) {
  // A rate of 8 gives 125 ms; a rate of 0 gives infinity, which falls back to 1.
  const double step = std::round(1000.0 / static_cast<double>(sample_fps));
  return std::isfinite(step) ? std::max<std::int64_t>(static_cast<std::int64_t>(step), 1) : 1;
}

std::filesystem::path faces_path(std::string_view video_id) {
  return config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::Faces);
}

error::Result<std::optional<FaceAnalysis>> read_faces(std::string_view video_id) {
  return stored_record::read<FaceAnalysis>(faces_path(video_id));
}

}  // namespace pipeline::faces
