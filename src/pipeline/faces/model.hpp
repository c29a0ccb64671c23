#pragma once
// What the faces analysis knows about one video, stored as its "faces.json":
// face tracks (observations, smoothed path, embedding, person, primary flag)
// and the source ranges already analysed; plus the fixed options of one
// analysis run and the detections a frame yields. Boxes and landmarks are
// fractions of the frame's width and height, so they hold for the video
// frame and for the square frame the detector ran on alike.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/time_range.hpp"
#include "error/error.hpp"
#include "json/record.hpp"

namespace pipeline::faces {

using domain::time_range::TimeRange;

// The text stored in every written analysis, and its fixed sampling rate.
inline constexpr std::string_view kModelText = "YuNet-2023mar-dynamic + ArcFace-w600k_mbf";
inline constexpr float kSampleFps = 8.0f;
// Names how tracks and persons were made, beside the models that saw the
// faces. Raised whenever that changes the analysis of the same video, so a
// stored one made the old way is made again once. 2: a cut begins on the first
// sampled frame that shows it, and a followed face carries its description.
inline constexpr std::uint32_t kTrackerRevision = 2;
inline constexpr std::string_view kDetectorFile = "face_detection_yunet_2023mar_dynamic.onnx";
inline constexpr std::string_view kEmbedderFile = "w600k_mbf.onnx";

struct FaceBox {
  float x = 0, y = 0, w = 0, h = 0;  // left, top, width, height
  bool operator==(const FaceBox&) const = default;
};

struct FaceObservation {
  std::int64_t ts_ms = 0;
  FaceBox bbox;
  float score = 0;
  bool operator==(const FaceObservation&) const = default;
};

struct PathPoint {
  std::int64_t ts_ms = 0;
  FaceBox bbox;
  bool operator==(const PathPoint&) const = default;
};

struct FaceTrack {
  std::uint64_t id = 0;
  std::uint64_t person_id = 0;
  std::vector<FaceObservation> observations;  // ascending ts_ms
  std::vector<PathPoint> path;                // smoothed, on a regular grid
  bool is_primary = false;
  float primary_score = 0;
  std::vector<float> embedding;               // see PersonMeasure; empty without one
  bool operator==(const FaceTrack&) const = default;
};

// How the embeddings of one descriptor compare, a constant of the model that
// made them: "cosine" (one person's tracks have a dot product of at least
// the threshold; their embeddings are unit length) or "euclidean" (they lie
// at most the threshold apart; their embeddings are plain means).
struct PersonMeasure {
  std::string distance;
  float threshold = 0;
  bool operator==(const PersonMeasure&) const = default;
};

struct FaceAnalysis {
  std::string video_id;
  std::string model;
  float sample_fps = kSampleFps;
  std::vector<FaceTrack> tracks;
  std::vector<TimeRange> covered;
  // The measure the persons were grouped by; empty in files written before
  // it was stored, which are then analysed again.
  std::string person_distance;
  float person_threshold = 0;
  // kTrackerRevision when written; 0 in files from before it was stored.
  std::uint32_t tracker = 0;
  bool operator==(const FaceAnalysis&) const = default;
};

constexpr auto describe_json(const FaceBox*) {
  using namespace json::record;
  return record<FaceBox>("FaceBox", field("x", &FaceBox::x), field("y", &FaceBox::y), field("w", &FaceBox::w),
                         field("h", &FaceBox::h));
}

constexpr auto describe_json(const FaceObservation*) {
  using namespace json::record;
  return record<FaceObservation>("FaceObservation", field("ts_ms", &FaceObservation::ts_ms),
                                 field("bbox", &FaceObservation::bbox), field("score", &FaceObservation::score));
}

constexpr auto describe_json(const PathPoint*) {
  using namespace json::record;
  return record<PathPoint>("PathPoint", field("ts_ms", &PathPoint::ts_ms), field("bbox", &PathPoint::bbox));
}

constexpr auto describe_json(const FaceTrack*) {
  using namespace json::record;
  return record<FaceTrack>("FaceTrack", field("id", &FaceTrack::id), field("person_id", &FaceTrack::person_id),
                           field("observations", &FaceTrack::observations), field("path", &FaceTrack::path),
                           field("is_primary", &FaceTrack::is_primary),
                           field("primary_score", &FaceTrack::primary_score),
                           field("embedding", &FaceTrack::embedding).or_default());
}

constexpr auto describe_json(const FaceAnalysis*) {
  using namespace json::record;
  return record<FaceAnalysis>("FaceAnalysis", field("video_id", &FaceAnalysis::video_id),
                              field("model", &FaceAnalysis::model), field("sample_fps", &FaceAnalysis::sample_fps),
                              field("tracks", &FaceAnalysis::tracks),
                              field("covered", &FaceAnalysis::covered).or_default(),
                              field("person_distance", &FaceAnalysis::person_distance).or_default(),
                              field("person_threshold", &FaceAnalysis::person_threshold).or_default(),
                              field("tracker", &FaceAnalysis::tracker).or_default());
}

// The options of one analysis run: fixed values but `aspect`.
struct FacesOptions {
  std::uint64_t max_faces = 8;
  std::uint64_t min_track_observations = 6;
  float sample_fps = kSampleFps;
  std::uint32_t input_size = 960;
  float score_threshold = 0.7f;
  float nms_iou = 0.3f;
  float track_iou = 0.3f;
  std::uint32_t track_max_gap = 16;
  float min_face_area = 0.0008f;
  float smoothing = 0.4f;
  std::uint32_t embed_every = 6;
  float aspect = 1.0f;  // the proxy's width ÷ height
  std::int64_t input_offset_ms = 0;  // where the video's timeline begins in the file read
  bool landmark_check = true;
};

struct Point {
  float x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
// Eyes (image-left first), nose tip, mouth corners (image-left first).
using Landmarks = std::array<Point, 5>;

struct FaceDetection {
  std::optional<Landmarks> landmarks;
  FaceBox bbox;
  float score = 0;
  bool operator==(const FaceDetection&) const = default;
};

// Intersection over union; 0 when the union is not positive.
float iou(const FaceBox& a, const FaceBox& b);
// The area the two boxes share.
float shared_area(const FaceBox& a, const FaceBox& b);

// The sampling grid's step, round(1000 ÷ rate) ms, at least 1.
std::int64_t grid_step_ms(float sample_fps);

// The video's "faces.json": none when missing; Io or Json (naming the file).
error::Result<std::optional<FaceAnalysis>> read_faces(std::string_view video_id);
std::filesystem::path faces_path(std::string_view video_id);

}  // namespace pipeline::faces
