#pragma once
// The face models a sampling worker opens: the detector and the embedder
// files when they are present (they always win), else the built-in stand-ins
// that let a machine without the downloaded models still frame real faces:
//  - detector: MediaPipe's BlazeFace models, carried inside the executable
//    and written into the models folder on first use (blazeface.hpp); as the
//    last resort, when those cannot be written or opened, OpenCV's LBP
//    frontal-face cascade (Debian's opencv-data), whose boxes get five
//    landmarks placed from the box's geometry;
//  - embedder: face-api's face-recognition network, carried inside the
//    executable and written into the models folder beside BlazeFace
//    (recognition.hpp); as the last resort, a descriptor of the face aligned
//    on its eyes and mouth, the same for the face and its mirror image
//    (crop_descriptor).
// Each embedder has its own measure of who is who (person_measure).
// The built-in detectors take frames in the video's own proportions, smaller
// than the detector file's square ones. Each stand-in logs once which model
// it stands in for, and every analysis names the models that made it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/ort.hpp"
#include "error/error.hpp"
#include "pipeline/faces/arcface.hpp"
#include "pipeline/faces/blazeface.hpp"
#include "pipeline/faces/model.hpp"
#include "pipeline/faces/recognition.hpp"
#include "pipeline/faces/yunet.hpp"

namespace pipeline::faces {

inline constexpr const char* kCascadeFile = "/usr/share/opencv4/lbpcascades/lbpcascade_frontalface_improved.xml";

struct CascadeDetector {
  std::shared_ptr<void> classifier;  // cv::CascadeClassifier, kept out of this header
  FacesOptions options;
};

struct Detector {
  std::variant<yunet::YunetDetector, blazeface::BlazeFaceDetector, CascadeDetector> model;
};

enum class DetectorKind { Yunet, BlazeFace, Cascade };

// The detector a run uses: the file when it exists, else BlazeFace when its
// built-in files are in the models folder (written there now when missing)
// and open, else the cascade.
DetectorKind detector_kind(const std::filesystem::path& model);
enum class EmbedderKind { ArcFace, Recognition, CropDescriptor };

// The embedder a run uses: the file when it exists, else the built-in
// network when the built-in files are in the models folder (written there
// now when missing), else the crop descriptor.
EmbedderKind embedder_kind(const std::filesystem::path& model);

// The names an analysis records: "YuNet-2023mar-dynamic",
// "BlazeFace-tiled-256" or "LBP-cascade-frontalface"; "ArcFace-w600k_mbf",
// "face-api-1.7.15-FaceRecognitionNet" or "symmetric-crop-descriptor".
std::string_view detector_name(DetectorKind kind);
std::string_view embedder_name(EmbedderKind kind);
// "{detector} + {embedder}" for the models the two paths give.
std::string model_text(const std::filesystem::path& detector_model, const std::filesystem::path& embedder_model);

// ArcFace: cosine, 0.4. The recognition network: Euclidean, 0.6, as it was
// trained. The crop descriptor: cosine, at the threshold measured on real
// photographs between the same-person and the different-person similarities.
PersonMeasure person_measure(EmbedderKind kind);

struct Embedder {
  // monostate: the crop descriptor.
  std::variant<std::monostate, arcface::ArcFaceEmbedder, recognition::Recogniser> model;
};
EmbedderKind kind_of(const Embedder& embedder);

// The detector of `detector_kind` (Faces error when none can be loaded).
error::Result<Detector> open_detector(const std::filesystem::path& model, const FacesOptions& options,
                                      std::optional<unsigned> threads, config::ort::GpuMode provider);
DetectorKind kind_of(const Detector& detector);

// The frames the detector takes: the file's input_size square, or the
// video's proportions for the built-in ones.
FrameSize frame_size(DetectorKind detector, const FacesOptions& options);
FrameSize frame_size(const Detector& detector, const FacesOptions& options);
// A new run of consecutive frames starts (the built-in detector follows
// faces from frame to frame within a run).
void begin_frames(Detector& detector);
error::Result<std::vector<FaceDetection>> detect(Detector& detector, const FrameView& frame);
// Whether each of the `count` faces detected on the frame before the last
// one stands, now that the last one has been seen: a box only the built-in
// detector's search saw stands once following finds it again on the next
// frame; every other face stands.
std::vector<bool> earlier_faces_stand(const Detector& detector, std::size_t count);
// The same for the last frame's faces when no frame follows it.
std::vector<bool> last_faces_stand(const Detector& detector, std::size_t count);

// The embedder of `embedder_kind` (Faces error when the built-in network
// cannot be opened).
error::Result<Embedder> open_embedder(const std::filesystem::path& model, std::optional<unsigned> threads);
// The frame's aspect is the video's width ÷ height (a square frame is the
// picture squeezed).
error::Result<std::vector<float>> embed(Embedder& embedder, const FrameView& frame, const FaceBox& box,
                                        const std::optional<Landmarks>& landmarks, float aspect);

// The stand-ins' pure parts.
Landmarks landmarks_from_box(const FaceBox& box);
std::vector<float> crop_descriptor(const std::vector<float>& aligned);

}  // namespace pipeline::faces
