#include "pipeline/faces/blazeface.hpp"

#include <fmt/core.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "error/try.hpp"
#include "platform/inference.hpp"
#include "pipeline/faces/builtin_files.hpp"
#include "pipeline/faces/stretch.hpp"
#include "pipeline/faces/yunet.hpp"

namespace pipeline::faces::blazeface {

namespace {

// The near model's window is this many times the face's size: the face then
// fills about a third of its input, where the model is surest.
constexpr float kFollowScale = 3.2f;
// Tiles overlap by at least this much, so a face the tiles are for (up to
// about 50 pixels) lies wholly in one; a 16 : 9 frame takes two.
constexpr float kTileOverlap = 48.0f;
// A search's box holding this much of a followed face's box is around it.
constexpr float kAroundShare = 0.8f;
// The mouth corners sit this far from the mouth's centre, in eye distances
// (the alignment template's proportions).
constexpr float kMouthHalfWidth = 0.414f;

error::AppError runtime_error(const error::AppError& e) { return error::faces("onnxruntime: " + e.text); }

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

std::uint32_t cells_of(const ModelLayout& layout, std::size_t head) {
  return layout.side / layout.strides[head];
}

std::size_t anchors_of(const ModelLayout& layout, std::size_t head) {
  const std::size_t cells = cells_of(layout, head);
  return cells * cells * layout.anchors_per_cell[head];
}

// The outputs are told apart by their sizes: [1, n, 1] scores and [1, n, 16]
// boxes of each head.
error::Result<Model> open_model(const std::filesystem::path& path, const ModelLayout& layout,
                                std::optional<unsigned> threads, config::ort::GpuMode provider) {
  auto opened = config::ort::open_session(path, threads, provider, {});
  if (!opened) return error::fail(runtime_error(opened.error()));
  Model model{layout, {}, {}, {}, std::move(opened->session)};
  if (model.session.inputs.empty())
    return error::fail(error::faces(fmt::format("BlazeFace model {} has no input", path.filename().string())));
  model.input_name = model.session.inputs.front().name;
  for (const auto& out : model.session.outputs) {
    std::int64_t count = 1;
    for (const auto& d : out.shape) count *= d.value.value_or(0);
    for (std::size_t head = 0; head < 2; ++head) {
      const auto n = static_cast<std::int64_t>(anchors_of(layout, head));
      if (count == n && model.scores[head].empty()) model.scores[head] = out.name;
      if (count == n * 16 && model.boxes[head].empty()) model.boxes[head] = out.name;
    }
  }
  for (std::size_t head = 0; head < 2; ++head)
    if (model.scores[head].empty() || model.boxes[head].empty())
      return error::fail(
          error::faces(fmt::format("BlazeFace model {} has unexpected outputs", path.filename().string())));
  return model;
}

// The window's picture at the model's input size, as NHWC floats in -1..1.
// Outside the frame reads as black.
std::vector<float> window_input(const FrameView& frame, const Window& w, std::uint32_t side) {
  const cv::Mat rgb(static_cast<int>(frame.size.height), static_cast<int>(frame.size.width), CV_8UC3,
                    const_cast<std::uint8_t*>(frame.rgb.data()));
  const double scale = static_cast<double>(side) / static_cast<double>(w.side);
  // Frame pixel (x, y) lands on input pixel ((x - w.x) × scale, (y - w.y) × scale).
  cv::Matx23d place(scale, 0, -w.x * scale, 0, scale, -w.y * scale);
  cv::Mat source = rgb, shrunk;
  const platform::inference::OpenCvWork resampling;
  if (scale < 1.0) {
    // Shrinking averages areas first; the warp then only places the picture.
    cv::resize(rgb, shrunk, cv::Size(), scale, scale, cv::INTER_AREA);
    source = shrunk;
    place = cv::Matx23d(1, 0, -w.x * scale, 0, 1, -w.y * scale);
  }
  cv::Mat input;
  const int s = static_cast<int>(side);
  cv::warpAffine(source, input, place, cv::Size(s, s), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
  std::vector<float> out(static_cast<std::size_t>(side) * side * 3);
  const std::uint8_t* px = input.ptr<std::uint8_t>();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(px[i]) / 127.5f - 1.0f;
  return out;
}

error::Result<std::vector<FaceDetection>> run_window(Model& model, const FrameView& frame, const Window& w) {
  const std::int64_t side = model.layout.side;
  auto tensor = platform::inference::float_tensor({1, side, side, 3}, window_input(frame, w, model.layout.side));
  if (!tensor) return error::fail(runtime_error(tensor.error()));
  const platform::inference::NamedTensor inputs[] = {{model.input_name, std::move(*tensor)}};
  const std::string wanted[] = {model.scores[0], model.scores[1], model.boxes[0], model.boxes[1]};
  auto outputs = platform::inference::run(model.session, inputs, wanted);
  if (!outputs) return error::fail(runtime_error(outputs.error()));
  if (outputs->size() != 4) return error::fail(error::faces("onnxruntime: BlazeFace gave too few outputs"));
  std::array<std::span<const float>, 4> values;
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = platform::inference::float_values((*outputs)[i]);
    if (!v) return error::fail(runtime_error(v.error()));
    values[i] = *v;
  }
  auto found = decode(model.layout, {values[0], values[1]}, {values[2], values[3]}, kMinScore);
  std::vector<FaceDetection> out;
  for (const auto& d : found) {
    auto mapped = to_frame(d, w, frame.size);
    const float cx = mapped.bbox.x + mapped.bbox.w / 2.0f;
    const float cy = mapped.bbox.y + mapped.bbox.h / 2.0f;
    // A face whose centre lies in the black outside the frame is not one.
    if (cx >= 0.0f && cx <= 1.0f && cy >= 0.0f && cy <= 1.0f) out.push_back(mapped);
  }
  return out;
}

error::Result<void> run_windows(BlazeFaceDetector& detector, const FrameView& frame,
                                const std::vector<Window>& windows, std::vector<FaceDetection>& out) {
  for (const auto& w : windows) {
    BROLVEK_TRY(found, run_window(w.near_model ? detector.front : detector.back, frame, w));
    out.insert(out.end(), found->begin(), found->end());
  }
  return {};
}

// `outer` holds most of `face` and is more than twice its size.
bool around(const FaceBox& outer, const FaceBox& face) {
  const float area = face.w * face.h;
  return shared_area(outer, face) >= kAroundShare * area && outer.w * outer.h > 2.0f * area;
}

float centre_distance(const FaceBox& a, const FaceBox& b) {
  return std::hypot(a.x + a.w / 2 - b.x - b.w / 2, a.y + a.h / 2 - b.y - b.h / 2);
}

// The face with its box, and its landmarks with it, moved to `to`.
FaceDetection moved(FaceDetection face, const FaceBox& to) {
  const float dx = to.x - face.bbox.x, dy = to.y - face.bbox.y;
  face.bbox = to;
  if (face.landmarks)
    for (auto& point : *face.landmarks) point = {point.x + dx, point.y + dy};
  return face;
}

// Where a still face is now: its box, or that box shifted by up to
// kStillShift pixels in half pixels, whichever holds the picture a model
// last found there best (by at least kStillLook). Only a face that following
// has found is kept so (a search's box may be no face, and a still picture
// would keep it).
std::optional<FaceDetection> still(const TrackedFace& tracked, const FrameView& frame) {
  if (!tracked.followed || tracked.look.empty() || tracked.still_frames >= kStillFrames) return std::nullopt;
  const auto& face = tracked.face;
  auto holds = [&](const FaceBox& box) { return stretch::look_correlation(tracked.look, stretch::face_look(frame, box)); };
  const float px = 1.0f / static_cast<float>(frame.size.width), py = 1.0f / static_cast<float>(frame.size.height);
  const int steps = static_cast<int>(kStillShift * 2.0f);
  FaceBox best = face.bbox;
  float best_holds = holds(best);  // unmoved on a tie
  for (int sy = -steps; sy <= steps; ++sy)
    for (int sx = -steps; sx <= steps; ++sx) {
      FaceBox box = face.bbox;
      box.x += static_cast<float>(sx) * 0.5f * px;
      box.y += static_cast<float>(sy) * 0.5f * py;
      if (const float h = holds(box); h > best_holds) {
        best = box;
        best_holds = h;
      }
    }
  if (best_holds < kStillLook) return std::nullopt;
  return moved(face, best);
}

// The turn of the tiles a scheduled search looks at; none when it looks at
// the whole frame only. While faces are followed the scene's faces have been
// found, and one entering it later is rare: the tiles wait for every
// kTilesEvery-th search.
std::optional<std::uint64_t> tile_turn(BlazeFaceDetector& detector) {
  const bool following = std::any_of(detector.tracked.begin(), detector.tracked.end(),
                                     [](const TrackedFace& t) { return t.followed; });
  if (following && ++detector.since_tiles < kTilesEvery) return std::nullopt;
  detector.since_tiles = 0;
  return detector.tile_turns++;
}

// The faces a search finds that are not followed ones. The first search
// of a run, and one after a face was lost, look at every tile; a scheduled
// one at the whole frame, and at every other tile in turn (on every
// kTilesEvery-th one while a face is followed).
error::Result<std::vector<FaceDetection>> search(BlazeFaceDetector& detector, const FrameView& frame, bool lost,
                                                 const std::vector<FaceDetection>& followed) {
  detector.since_search = 0;
  auto windows = search_windows(frame.size);
  if (!lost && detector.searches > 0) windows = tiles_in_turn(std::move(windows), tile_turn(detector));
  ++detector.searches;
  std::vector<FaceDetection> found;
  BROLVEK_TRY_VOID(run_windows(detector, frame, windows, found));
  // A box around a followed face (its head and shoulders taken whole) is
  // no new face, and following it to see would cost a run of the model.
  std::erase_if(found, [&](const FaceDetection& d) {
    return std::any_of(followed.begin(), followed.end(), [&](const FaceDetection& f) { return around(d.bbox, f.bbox); });
  });
  return found;
}

}  // namespace

error::Result<BlazeFaceDetector> load_detector(const std::filesystem::path& models_dir, const FacesOptions& options,
                                               std::optional<unsigned> threads, config::ort::GpuMode provider) {
  BROLVEK_TRY(front, open_model(models_dir / builtin::kFrontFile, kFrontLayout, threads, provider));
  BROLVEK_TRY(back, open_model(models_dir / builtin::kBackFile, kBackLayout, threads, provider));
  return BlazeFaceDetector{std::move(*front), std::move(*back), options, {}, {}, kSearchEvery, 0, 0, 0, {}, 0};
}

FrameSize frame_size(float aspect) { return proportional_size(aspect, kShortSide); }

void reset(BlazeFaceDetector& detector) {
  detector.tracked.clear();
  detector.previous_stand.clear();
  detector.since_search = kSearchEvery;
  detector.searches = 0;
  detector.tile_turns = 0;
  detector.since_tiles = 0;
  detector.picture.clear();
  detector.picture_change = 0;
}

std::vector<std::uint8_t> picture_of(const FrameView& frame) {
  const cv::Mat rgb(static_cast<int>(frame.size.height), static_cast<int>(frame.size.width), CV_8UC3,
                    const_cast<std::uint8_t*>(frame.rgb.data()));
  cv::Mat small, grey;
  const platform::inference::OpenCvWork resampling;
  cv::resize(rgb, small, cv::Size(kPictureWidth, kPictureHeight), 0, 0, cv::INTER_AREA);
  cv::cvtColor(small, grey, cv::COLOR_RGB2GRAY);
  return {grey.datastart, grey.dataend};
}

float picture_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 255.0f;
  int sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
  return static_cast<float>(sum) / static_cast<float>(a.size());
}

bool picture_cut(BlazeFaceDetector& detector, const FrameView& frame) {
  auto now = picture_of(frame);
  const bool first = detector.picture.empty();
  const float change = first ? 0.0f : picture_difference(detector.picture, now);
  // Steady motion changes every frame alike; a cut changes one frame more than the one before.
  const bool cut = !first && std::min(change, std::abs(change - detector.picture_change)) >= kCutChange;
  detector.picture = std::move(now);
  detector.picture_change = change;
  return cut;
}

std::vector<bool> standing(const BlazeFaceDetector& detector) {
  std::vector<bool> out;
  for (const auto& t : detector.tracked) out.push_back(t.followed);
  return out;
}

std::vector<Window> search_windows(FrameSize frame) {
  const float width = static_cast<float>(frame.width), height = static_cast<float>(frame.height);
  const float long_side = std::max(width, height), short_side = std::min(width, height);
  const float tile = static_cast<float>(kBackLayout.side);
  std::vector<Window> windows;
  if (long_side > tile * 1.1f) {
    const auto count =
        static_cast<std::size_t>(std::ceil((long_side - tile) / (tile - kTileOverlap))) + 1;
    const float step = count > 1 ? (long_side - tile) / static_cast<float>(count - 1) : 0.0f;
    const float across = (short_side - tile) / 2.0f;  // centred when the short side is not one tile
    for (std::size_t i = 0; i < count; ++i) {
      const float along = step * static_cast<float>(i);
      windows.push_back(width >= height ? Window{along, across, tile, false} : Window{across, along, tile, false});
    }
  } else {
    windows.push_back({(width - long_side) / 2.0f, (height - long_side) / 2.0f, long_side, false});
  }
  windows.push_back({(width - long_side) / 2.0f, (height - long_side) / 2.0f, long_side, true});
  return windows;
}

std::vector<Window> tiles_in_turn(std::vector<Window> windows, std::optional<std::uint64_t> turn) {
  std::vector<Window> kept;
  std::size_t tile = 0;
  for (auto& w : windows)
    if (w.near_model || (turn && (tile++ % 2) == *turn % 2)) kept.push_back(w);
  return kept;
}

Window follow_window(const FaceBox& box, FrameSize frame) {
  const float width = static_cast<float>(frame.width), height = static_cast<float>(frame.height);
  const float face = std::max(box.w * width, box.h * height);
  const float side = std::max(face * kFollowScale, 16.0f);
  const float cx = (box.x + box.w / 2.0f) * width, cy = (box.y + box.h / 2.0f) * height;
  return {cx - side / 2.0f, cy - side / 2.0f, side, true};
}

std::vector<FaceDetection> decode(const ModelLayout& layout, std::array<std::span<const float>, 2> scores,
                                  std::array<std::span<const float>, 2> boxes, float min_score) {
  std::vector<FaceDetection> out;
  const float side = static_cast<float>(layout.side);
  for (std::size_t head = 0; head < 2; ++head) {
    const std::uint32_t cells = cells_of(layout, head);
    const std::size_t per_cell = layout.anchors_per_cell[head];
    const std::size_t count = std::min({anchors_of(layout, head), scores[head].size(), boxes[head].size() / 16});
    for (std::size_t i = 0; i < count; ++i) {
      const float score = sigmoid(scores[head][i]);
      if (!(score >= min_score)) continue;
      const std::size_t cell = i / per_cell;
      const float ax = (static_cast<float>(cell % cells) + 0.5f) / static_cast<float>(cells);
      const float ay = (static_cast<float>(cell / cells) + 0.5f) / static_cast<float>(cells);
      const float* v = boxes[head].data() + i * 16;
      auto point = [&](std::size_t k) { return Point{ax + v[4 + 2 * k] / side, ay + v[5 + 2 * k] / side}; };
      const float w = v[2] / side, h = v[3] / side;
      if (!(w > 0.0f && h > 0.0f)) continue;
      FaceDetection d;
      d.bbox = {ax + v[0] / side - w / 2.0f, ay + v[1] / side - h / 2.0f, w, h};
      d.score = score;
      const Point left_eye = point(0), right_eye = point(1), nose = point(2), mouth = point(3);
      const float ex = (right_eye.x - left_eye.x) * kMouthHalfWidth, ey = (right_eye.y - left_eye.y) * kMouthHalfWidth;
      d.landmarks = Landmarks{left_eye, right_eye, nose, Point{mouth.x - ex, mouth.y - ey},
                              Point{mouth.x + ex, mouth.y + ey}};
      out.push_back(d);
    }
  }
  return out;
}

FaceDetection to_frame(const FaceDetection& d, const Window& w, FrameSize frame) {
  const float width = static_cast<float>(frame.width), height = static_cast<float>(frame.height);
  auto fx = [&](float u) { return (w.x + u * w.side) / width; };
  auto fy = [&](float v) { return (w.y + v * w.side) / height; };
  FaceDetection out;
  out.score = d.score;
  out.bbox = {fx(d.bbox.x), fy(d.bbox.y), d.bbox.w * w.side / width, d.bbox.h * w.side / height};
  if (d.landmarks) {
    Landmarks marks;
    for (std::size_t k = 0; k < marks.size(); ++k) marks[k] = {fx((*d.landmarks)[k].x), fy((*d.landmarks)[k].y)};
    out.landmarks = marks;
  }
  return out;
}

error::Result<std::vector<FaceDetection>> detect(BlazeFaceDetector& detector, const FrameView& frame) {
  BROLVEK_TRY_VOID(check_frame(frame));
  std::vector<FaceDetection> found;
  std::vector<FaceDetection> followed;  // found again where they were, or still there
  std::vector<std::pair<FaceBox, const TrackedFace*>> kept_still;  // where each is now
  std::vector<bool> stands;  // each face of the previous frame
  bool lost = false;
  for (const auto& tracked : detector.tracked) {
    const auto& face = tracked.face;
    stands.push_back(tracked.followed);
    if (const auto now = still(tracked, frame)) {
      found.push_back(*now);
      followed.push_back(*now);  // still faces are followed ones
      kept_still.push_back({now->bbox, &tracked});
      continue;
    }
    const bool was_followed = tracked.followed;
    const auto w = follow_window(face.bbox, frame.size);
    BROLVEK_TRY(near, run_window(detector.front, frame, w));
    // The face again: the strongest detection near where it was.
    const FaceDetection* best = nullptr;
    for (const auto& d : *near)
      if (centre_distance(d.bbox, face.bbox) < std::max(face.bbox.w, face.bbox.h) &&
          (best == nullptr || d.score > best->score))
        best = &d;
    if (best == nullptr) {
      lost = lost || was_followed;
    } else {
      found.push_back(*best);
      followed.push_back(*best);
      // The same box, as the tracker would link it: a head and shoulders
      // taken whole is near a face, but no face itself.
      stands.back() = stands.back() || iou(best->bbox, face.bbox) >= detector.options.track_iou;
    }
  }
  const bool cut = picture_cut(detector, frame);
  if (lost || cut || ++detector.since_search >= kSearchEvery) {
    BROLVEK_TRY(searched, search(detector, frame, lost || cut, followed));
    found.insert(found.end(), searched->begin(), searched->end());
  }
  auto kept = yunet::nms(std::move(found), detector.options.nms_iou, detector.options.max_faces);
  std::vector<TrackedFace> next;
  for (const auto& face : kept) {
    // Followed also when a search's box of the same face won over the followed one.
    const bool was_followed = std::any_of(followed.begin(), followed.end(), [&](const FaceDetection& f) {
      return f.bbox == face.bbox || iou(f.bbox, face.bbox) > detector.options.nms_iou;
    });
    // A still face keeps the thumbnail it is compared with; a face a model
    // found now is compared with what it shows now.
    const auto kept_as_still = std::find_if(kept_still.begin(), kept_still.end(),
                                            [&](const auto& k) { return k.first == face.bbox; });
    if (kept_as_still != kept_still.end()) {
      const auto& was = *kept_as_still->second;
      next.push_back({face, was.followed, was.look, was.still_frames + 1});
    } else {
      next.push_back({face, was_followed, stretch::face_look(frame, face.bbox), 0});
    }
  }
  detector.tracked = std::move(next);
  detector.previous_stand = std::move(stands);
  return kept;
}

}  // namespace pipeline::faces::blazeface
