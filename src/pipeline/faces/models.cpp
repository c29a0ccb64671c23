#include "pipeline/faces/models.hpp"

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <cmath>
#include <cstdio>
#include <mutex>

#include "pipeline/faces/align.hpp"

namespace pipeline::faces {

namespace {

constexpr int kThumb = 28;  // descriptor side: 4 × 4 blocks of the 112 × 112 crop

void log_once(std::once_flag& flag, const char* text) {
  std::call_once(flag, [text] { std::fprintf(stderr, "%s\n", text); });
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

error::Result<CascadeDetector> load_cascade(const FacesOptions& options) {
  auto classifier = std::make_shared<cv::CascadeClassifier>();
  bool loaded = false;
  try {
    loaded = classifier->load(kCascadeFile);
  } catch (const cv::Exception&) {
    loaded = false;
  }
  if (!loaded)
    return error::fail(error::faces(std::string("no face detector: the model file is missing and the built-in "
                                                "cascade could not be loaded from ") +
                                    kCascadeFile));
  return CascadeDetector{std::static_pointer_cast<void>(classifier), options};
}

// The cascade runs on a grey picture in the video's true proportions (its
// faces are upright squares there), at most 640 pixels wide.
std::vector<FaceDetection> cascade_detect(CascadeDetector& detector, std::span<const std::uint8_t> frame,
                                          std::uint32_t side) {
  const auto& options = detector.options;
  const float aspect = options.aspect > 0.001f ? options.aspect : 1.0f;
  int width = 640, height = static_cast<int>(std::lround(640.0f / aspect));
  if (height > 640) {
    height = 640;
    width = std::max(1, static_cast<int>(std::lround(640.0f * aspect)));
  }
  const int s = static_cast<int>(side);
  cv::Mat rgb(s, s, CV_8UC3, const_cast<std::uint8_t*>(frame.data()));
  cv::Mat grey, scaled;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  cv::resize(grey, scaled, cv::Size(width, height), 0, 0, cv::INTER_AREA);
  cv::equalizeHist(scaled, scaled);
  std::vector<cv::Rect> faces;
  std::vector<int> neighbours;
  auto* classifier = static_cast<cv::CascadeClassifier*>(detector.classifier.get());
  // Scale steps of 20% keep the cascade well ahead of real time on a CPU.
  classifier->detectMultiScale(scaled, faces, neighbours, 1.2, 3, 0, cv::Size(24, 24));
  std::vector<FaceDetection> found;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const auto& r = faces[i];
    FaceDetection d;
    d.bbox = {static_cast<float>(r.x) / width, static_cast<float>(r.y) / height, static_cast<float>(r.width) / width,
              static_cast<float>(r.height) / height};
    const float n = static_cast<float>(neighbours[i]);
    d.score = n / (n + 1.0f);
    d.landmarks = landmarks_from_box(d.bbox);
    found.push_back(d);
  }
  return yunet::nms(std::move(found), options.nms_iou, options.max_faces);
}

}  // namespace

Landmarks landmarks_from_box(const FaceBox& b) {
  // The alignment template's points, as fractions of its 112-pixel square.
  constexpr float kX[5] = {0.3419f, 0.6565f, 0.5002f, 0.3710f, 0.6315f};
  constexpr float kY[5] = {0.4616f, 0.4598f, 0.6405f, 0.8247f, 0.8232f};
  Landmarks marks;
  for (std::size_t k = 0; k < 5; ++k) marks[k] = {b.x + kX[k] * b.w, b.y + kY[k] * b.h};
  return marks;
}

std::vector<float> crop_descriptor(const std::vector<float>& aligned) {
  constexpr int block = align::kSide / kThumb;
  constexpr std::size_t plane = align::kSide * align::kSide;
  std::vector<float> out(kThumb * kThumb, 0.0f);
  for (int y = 0; y < align::kSide; ++y)
    for (int x = 0; x < align::kSide; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * align::kSide + x;
      const float grey = 0.299f * aligned[at] + 0.587f * aligned[plane + at] + 0.114f * aligned[2 * plane + at];
      out[static_cast<std::size_t>(y / block) * kThumb + x / block] += grey;
    }
  float mean = 0.0f;
  for (float v : out) mean += v / static_cast<float>(out.size());
  for (float& v : out) v -= mean;
  arcface::normalise(out);
  return out;
}

error::Result<Detector> open_detector(const std::filesystem::path& model, const FacesOptions& options,
                                      std::optional<unsigned> threads, config::ort::GpuMode provider) {
  if (file_exists(model)) {
    auto yunet = yunet::load_detector(model, options, threads, provider);
    if (!yunet) return error::fail(std::move(yunet.error()));
    return Detector{std::move(*yunet)};
  }
  static std::once_flag logged;
  log_once(logged, "faces: no face_detection_yunet_2023mar_dynamic.onnx; using OpenCV's LBP frontal-face cascade "
                   "in its place");
  auto cascade = load_cascade(options);
  if (!cascade) return error::fail(std::move(cascade.error()));
  return Detector{std::move(*cascade)};
}

error::Result<std::vector<FaceDetection>> detect(Detector& detector, std::span<const std::uint8_t> frame,
                                                 std::uint32_t side) {
  if (auto* yunet = std::get_if<yunet::YunetDetector>(&detector.model)) return yunet::detect(*yunet, frame, side);
  auto size = yunet::check_frame(frame, side);
  if (!size) return error::fail(std::move(size.error()));
  return cascade_detect(std::get<CascadeDetector>(detector.model), frame, side);
}

error::Result<Embedder> open_embedder(const std::filesystem::path& model, std::optional<unsigned> threads) {
  if (file_exists(model)) {
    auto arc = arcface::load_embedder(model, threads);
    if (!arc) return error::fail(std::move(arc.error()));
    return Embedder{std::move(*arc)};
  }
  static std::once_flag logged;
  log_once(logged, "faces: no w600k_mbf.onnx; telling persons apart by a descriptor of the aligned face instead");
  return Embedder{};
}

error::Result<std::vector<float>> embed(Embedder& embedder, std::span<const std::uint8_t> frame, std::uint32_t side,
                                        const FaceBox& box, const std::optional<Landmarks>& landmarks, float aspect) {
  if (embedder.model) return arcface::embed(*embedder.model, frame, side, box, landmarks, aspect);
  return crop_descriptor(align::align_face(frame, side, box, landmarks, aspect));
}

}  // namespace pipeline::faces
