#pragma once
// The face models a sampling worker opens: the detector and the embedder
// files when they are present (they always win), else the built-in stand-ins
// that let a machine without the downloaded models still frame real faces:
//  - detector: OpenCV's LBP frontal-face cascade (Debian's opencv-data),
//    run on the frame restored to the video's proportions; its boxes get
//    five landmarks placed from the box's geometry;
//  - embedder: a descriptor of the aligned crop (a 28 × 28 grey thumbnail,
//    zero mean, unit length), which tells framings of one face from others.
// Each stand-in logs once which model it stands in for.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "config/ort.hpp"
#include "error/error.hpp"
#include "pipeline/faces/arcface.hpp"
#include "pipeline/faces/model.hpp"
#include "pipeline/faces/yunet.hpp"

namespace pipeline::faces {

inline constexpr const char* kCascadeFile = "/usr/share/opencv4/lbpcascades/lbpcascade_frontalface_improved.xml";

struct CascadeDetector {
  std::shared_ptr<void> classifier;  // cv::CascadeClassifier, kept out of this header
  FacesOptions options;
};

struct Detector {
  std::variant<yunet::YunetDetector, CascadeDetector> model;
};

struct Embedder {
  std::optional<arcface::ArcFaceEmbedder> model;  // none: the built-in descriptor
};

// The detector file when it exists, else the cascade (Faces error when that
// cannot be loaded either).
error::Result<Detector> open_detector(const std::filesystem::path& model, const FacesOptions& options,
                                      std::optional<unsigned> threads, config::ort::GpuMode provider);
error::Result<std::vector<FaceDetection>> detect(Detector& detector, std::span<const std::uint8_t> frame,
                                                 std::uint32_t side);

error::Result<Embedder> open_embedder(const std::filesystem::path& model, std::optional<unsigned> threads);
error::Result<std::vector<float>> embed(Embedder& embedder, std::span<const std::uint8_t> frame, std::uint32_t side,
                                        const FaceBox& box, const std::optional<Landmarks>& landmarks, float aspect);

// The stand-ins' pure parts.
Landmarks landmarks_from_box(const FaceBox& box);
std::vector<float> crop_descriptor(const std::vector<float>& aligned);

}  // namespace pipeline::faces
