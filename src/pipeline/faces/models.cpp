/*
 * Chooses, opens and runs the face detector and the embedder. Each choice goes from the model file
 * to the built-in network and then to a method needing neither, and the opened model sits in a
 * variant that later calls dispatch on. Open a detector first, size its frames with frame_size,
 * call begin_frames before each run of consecutive frames, then detect frame by frame; the
 * questions about standing faces refer to the frames seen last. Landmarks and boxes from detect
 * then feed embed.
 */
#include "pipeline/faces/models.hpp"

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <cmath>
#include <cstdio>
#include <mutex>

#include "config/assets.hpp"
#include "error/try.hpp"
#include "platform/inference.hpp"
#include "pipeline/faces/align.hpp"
#include "pipeline/faces/builtin_files.hpp"

namespace pipeline::faces {

namespace {

constexpr int kThumb = 28;  // descriptor side: 4 × 4 blocks of the 112 × 112 crop
// Measured on real photographs (tests/pipeline/faces/descriptor_test.cpp):
// see person_measure.
constexpr float kCropDescriptorThreshold = 0.72f;

// The flag must outlive the call, so callers pass a static one, each message having its own.
void log_once(std::once_flag& flag, const char* text) {
  std::call_once(flag, [text] { std::fprintf(stderr, "%s\n", text); });
}

// The error_code overload does not throw: a path that cannot be examined counts as absent, and so
// does a folder.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Loading can fail by returning false or by throwing; both end in the same error.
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
  // The cast to void shares the original control block, so the classifier is still destroyed as
  // its real type.
  return CascadeDetector{std::static_pointer_cast<void>(classifier), options};
}

std::vector<FaceDetection> cascade_detect(CascadeDetector& detector, const FrameView& frame) {
  const auto& options = detector.options;
  const int width = static_cast<int>(frame.size.width), height = static_cast<int>(frame.size.height);
  // The matrix borrows the frame's bytes without copying or checking them, so detect runs
  // check_frame first. The const_cast holds because the colour conversion only reads from it.
  cv::Mat rgb(height, width, CV_8UC3, const_cast<std::uint8_t*>(frame.rgb.data()));
  cv::Mat grey;
  const platform::inference::OpenCvWork searching;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  cv::equalizeHist(grey, grey);
  std::vector<cv::Rect> faces;
  std::vector<int> neighbours;
  // Casts back to the type load_cascade stored; the two must change together.
  auto* classifier = static_cast<cv::CascadeClassifier*>(detector.classifier.get());
  // Scale steps of 20% keep the cascade well ahead of real time on a CPU.
  classifier->detectMultiScale(grey, faces, neighbours, 1.2, 3, 0, cv::Size(24, 24));
  std::vector<FaceDetection> found;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const auto& r = faces[i];
    FaceDetection d;
    // Pixels become fractions of the frame, the unit shared by all boxes here.
    d.bbox = {static_cast<float>(r.x) / width, static_cast<float>(r.y) / height, static_cast<float>(r.width) / width,
              static_cast<float>(r.height) / height};
    // The cascade gives no probability, so the count of merged neighbouring hits stands in: 4 give
    // 0.8, 9 give 0.9, and more move towards 1.
    const float n = static_cast<float>(neighbours[i]);
    d.score = n / (n + 1.0f);
    d.landmarks = landmarks_from_box(d.bbox);
    found.push_back(d);
  }
  return yunet::nms(std::move(found), options.nms_iou, options.max_faces);
}

// The built-in BlazeFace files in the assets' models folder, written there
// when missing; none when there is no assets folder or they cannot be written.
std::optional<std::filesystem::path> builtin_models_dir() {
  // Without an assets folder nothing is written, and callers go on to their last resort.
  const auto root = config::assets::root_if_set();
  if (!root) return std::nullopt;
  const auto dir = config::assets::model_path(builtin::kFrontFile).parent_path();
  // Runs on every call, but install writes only files that are missing or of another size, so
  // repeated calls are cheap on writes.
  auto installed = builtin::install(dir);
  if (!installed) {
    // Several callers may meet the same failure; it is reported once per process.
    static std::once_flag logged;
    const auto text = "faces: the built-in BlazeFace models could not be written: " + error::display(installed.error());
    std::call_once(logged, [&] { std::fprintf(stderr, "%s\n", text.c_str()); });
    return std::nullopt;
  }
  return dir;
}

}  // namespace

Landmarks landmarks_from_box(const FaceBox& b) {
  // The alignment template's points, as fractions of its 112-pixel square.
  constexpr float kX[5] = {0.3419f, 0.6565f, 0.5002f, 0.3710f, 0.6315f};
  constexpr float kY[5] = {0.4616f, 0.4598f, 0.6405f, 0.8247f, 0.8232f};
  // A box at x 0.2 with width 0.1 puts the first eye at x 0.2342; the points scale with the box
  // and ignore how the head is turned.
  Landmarks marks;
  for (std::size_t k = 0; k < 5; ++k) marks[k] = {b.x + kX[k] * b.w, b.y + kY[k] * b.h};
  return marks;
}

// Expects three full colour planes one after another, red first, each align::kSide squared; the
// size is not checked.
std::vector<float> crop_descriptor(const std::vector<float>& aligned) {
  // The thumbnail side must divide the crop side exactly: a remainder would let the block index
  // run past the last column.
  constexpr int block = align::kSide / kThumb;
  constexpr std::size_t plane = align::kSide * align::kSide;
  std::vector<float> out(kThumb * kThumb, 0.0f);
  for (int y = 0; y < align::kSide; ++y)
    for (int x = 0; x < align::kSide; ++x) {
      // With blocks of 4, pixel column 9 falls in block 2 and is added to columns 2 and 25 of the
      // same row.
      const std::size_t at = static_cast<std::size_t>(y) * align::kSide + x;
      const float grey = 0.299f * aligned[at] + 0.587f * aligned[plane + at] + 0.114f * aligned[2 * plane + at];
      // Each block also takes its mirror's value: the face and its mirror
      // image give one descriptor.
      out[static_cast<std::size_t>(y / block) * kThumb + x / block] += grey;
      out[static_cast<std::size_t>(y / block) * kThumb + (kThumb - 1 - x / block)] += grey;
    }
  // Taking off the mean removes an even change in brightness, so the vector describes the pattern
  // of light and dark alone.
  float mean = 0.0f;
  for (float v : out) mean += v / static_cast<float>(out.size());
  for (float& v : out) v -= mean;
  arcface::normalise(out);
  return out;
}

// Decides from the files present without opening a model, and may write the built-in ones as a
// side effect. The order must match open_detector, or an analysis would name a model other than
// the one used.
DetectorKind detector_kind(const std::filesystem::path& model) {
  if (file_exists(model)) return DetectorKind::Yunet;
  return builtin_models_dir() ? DetectorKind::BlazeFace : DetectorKind::Cascade;
}

// The last enumerator leaves the switch for the final return, so every path returns a value and,
// without a default, compilers can warn about an unhandled new kind.
std::string_view detector_name(DetectorKind kind) {
  switch (kind) {
    case DetectorKind::Yunet: return "YuNet-2023mar-dynamic";
    case DetectorKind::BlazeFace: return "BlazeFace-tiled-256";
    case DetectorKind::Cascade: break;
  }
  return "LBP-cascade-frontalface";
}

// Keeps the same order as open_embedder, for the same reason as detector_kind.
EmbedderKind embedder_kind(const std::filesystem::path& model) {
  if (file_exists(model)) return EmbedderKind::ArcFace;
  return builtin_models_dir() ? EmbedderKind::Recognition : EmbedderKind::CropDescriptor;
}

std::string_view embedder_name(EmbedderKind kind) {
  switch (kind) {
    case EmbedderKind::ArcFace: return "ArcFace-w600k_mbf";
    case EmbedderKind::Recognition: return "face-api-1.7.15-FaceRecognitionNet";
    case EmbedderKind::CropDescriptor: break;
  }
  return "symmetric-crop-descriptor";
}

// With both model files present this equals kModelText. It looks at the folders at the time of the
// call, not at models already opened.
std::string model_text(const std::filesystem::path& detector_model, const std::filesystem::path& embedder_model) {
  return std::string(detector_name(detector_kind(detector_model))) + " + " +
         std::string(embedder_name(embedder_kind(embedder_model)));
}

// The two measures run in opposite directions: 0.5 passes the cosine test because it is at least
// 0.4, and the Euclidean one because it is at most 0.6. Distance and threshold must therefore be
// read as a pair.
PersonMeasure person_measure(EmbedderKind kind) {
  switch (kind) {
    case EmbedderKind::ArcFace: return {"cosine", 0.4f};
    case EmbedderKind::Recognition: return {"euclidean", 0.6f};
    case EmbedderKind::CropDescriptor: break;
  }
  return {"cosine", kCropDescriptorThreshold};
}

// Reports what was actually opened, whatever the folder holds now; an empty variant means the crop
// descriptor.
EmbedderKind kind_of(const Embedder& embedder) {
  if (std::holds_alternative<arcface::ArcFaceEmbedder>(embedder.model)) return EmbedderKind::ArcFace;
  if (std::holds_alternative<recognition::Recogniser>(embedder.model)) return EmbedderKind::Recognition;
  return EmbedderKind::CropDescriptor;
}

error::Result<Detector> open_detector(const std::filesystem::path& model, const FacesOptions& options,
                                      std::optional<unsigned> threads, config::ort::GpuMode provider) {
  if (file_exists(model)) {
    BROLVEK_TRY(yunet, yunet::load_detector(model, options, threads, provider));
    return Detector{std::move(*yunet)};
  }
  if (const auto dir = builtin_models_dir()) {
    static std::once_flag logged;
    log_once(logged, "faces: no face_detection_yunet_2023mar_dynamic.onnx; using the built-in BlazeFace models "
                     "in its place");
    BROLVEK_TRY(blaze, blazeface::load_detector(*dir, options, threads, provider));
    return Detector{std::move(*blaze)};
  }
  // A separate flag from the one in the block above, so each message can appear once.
  static std::once_flag logged;
  log_once(logged, "faces: no face_detection_yunet_2023mar_dynamic.onnx and no built-in BlazeFace models; using "
                   "OpenCV's LBP frontal-face cascade in its place");
  BROLVEK_TRY(cascade, load_cascade(options));
  return Detector{std::move(*cascade)};
}

DetectorKind kind_of(const Detector& detector) {
  if (std::holds_alternative<yunet::YunetDetector>(detector.model)) return DetectorKind::Yunet;
  if (std::holds_alternative<blazeface::BlazeFaceDetector>(detector.model)) return DetectorKind::BlazeFace;
  return DetectorKind::Cascade;
}

FrameSize frame_size(const Detector& detector, const FacesOptions& options) {
  return frame_size(kind_of(detector), options);
}

// YuNet's square squeezes the picture, which fractional boxes tolerate. For the cascade, an aspect
// of 16:9 gives 640 × 360.
FrameSize frame_size(DetectorKind detector, const FacesOptions& options) {
  switch (detector) {
    case DetectorKind::Yunet: return {options.input_size, options.input_size};
    case DetectorKind::BlazeFace: return blazeface::frame_size(options.aspect);
    case DetectorKind::Cascade: break;
  }
  // The cascade's frames: at most 640 pixels wide and tall.
  return proportional_size(options.aspect, 640, true);
}

// Skipping this between runs would let BlazeFace follow faces from the previous run into unrelated
// frames; the other detectors need nothing here.
void begin_frames(Detector& detector) {
  if (auto* blaze = std::get_if<blazeface::BlazeFaceDetector>(&detector.model)) blazeface::reset(*blaze);
}

// YuNet gets only the width because its frames are square. The cascade's frame is checked here,
// since its search reads the bytes through a bare pointer.
error::Result<std::vector<FaceDetection>> detect(Detector& detector, const FrameView& frame) {
  if (auto* yunet = std::get_if<yunet::YunetDetector>(&detector.model))
    return yunet::detect(*yunet, frame.rgb, frame.size.width);
  if (auto* blaze = std::get_if<blazeface::BlazeFaceDetector>(&detector.model)) return blazeface::detect(*blaze, frame);
  BROLVEK_TRY_VOID(check_frame(frame));
  return cascade_detect(std::get<CascadeDetector>(detector.model), frame);
}

namespace {

// `count` answers, each from `given` where it has one, else true.
std::vector<bool> padded(std::vector<bool> given, std::size_t count) {
  // One given answer of false with a count of 3 becomes false, true, true; surplus answers are cut
  // off.
  given.resize(count, true);
  return given;
}

}  // namespace

// Ask after detect has seen the following frame, with the face count of the earlier one. Detectors
// other than BlazeFace answer true for each face.
std::vector<bool> earlier_faces_stand(const Detector& detector, std::size_t count) {
  const auto* blaze = std::get_if<blazeface::BlazeFaceDetector>(&detector.model);
  return padded(blaze ? blaze->previous_stand : std::vector<bool>{}, count);
}

std::vector<bool> last_faces_stand(const Detector& detector, std::size_t count) {
  const auto* blaze = std::get_if<blazeface::BlazeFaceDetector>(&detector.model);
  return padded(blaze ? blazeface::standing(*blaze) : std::vector<bool>{}, count);
}

// The last resort needs no file, so a default Embedder, holding monostate, is returned and cannot
// fail to load.
error::Result<Embedder> open_embedder(const std::filesystem::path& model, std::optional<unsigned> threads) {
  if (file_exists(model)) {
    BROLVEK_TRY(arc, arcface::load_embedder(model, threads));
    return Embedder{std::move(*arc)};
  }
  if (const auto dir = builtin_models_dir()) {
    static std::once_flag logged;
    log_once(logged, "faces: no w600k_mbf.onnx; telling persons apart by the built-in face-recognition network");
    BROLVEK_TRY(net, recognition::load_recogniser(*dir / builtin::kRecognitionFile, threads));
    return Embedder{std::move(*net)};
  }
  static std::once_flag logged;
  log_once(logged, "faces: no w600k_mbf.onnx and no built-in face-recognition network; telling persons apart by a "
                   "descriptor of the face aligned on its eyes and mouth instead");
  return Embedder{};
}

// Vectors from different branches are not comparable; judge them with person_measure of this
// embedder's kind. The recognition network also receives points placed from the box, beside
// landmarks that may be none.
error::Result<std::vector<float>> embed(Embedder& embedder, const FrameView& frame, const FaceBox& box,
                                        const std::optional<Landmarks>& landmarks, float aspect) {
  if (auto* arc = std::get_if<arcface::ArcFaceEmbedder>(&embedder.model))
    return arcface::embed(*arc, frame, box, landmarks, aspect);
  if (auto* net = std::get_if<recognition::Recogniser>(&embedder.model))
    return recognition::describe(*net, frame, landmarks, landmarks_from_box(box), aspect);
  return crop_descriptor(align::align_on_eyes_and_mouth(frame, box, landmarks, aspect));
}

}  // namespace pipeline::faces
