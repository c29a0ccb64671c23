/*
 * Decides, frame after frame, which detected faces are to be described, by following each known
 * face through box overlap and thumbnail correlation. next_frame takes the look of every
 * detection, lets each followed face claim at most one of them, and rebuilds the watch from the
 * claimed faces and the stretches that begin. The Watch is the only state kept between calls, so
 * frames must come in order of time, and the LookAt passed in must read the same frame as the
 * detections. carried_description then reads that state and finds a face by the very box
 * next_frame stored.
 */
#include "pipeline/faces/stretch.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>


namespace pipeline::faces::stretch {

namespace {

// The detection that continues a followed face: the best overlap of at least
// kSameBox whose look, or the look of the old box on this frame, still
// correlates; none when no detection does.
std::optional<std::size_t> continuation(const Followed& face, const std::vector<FaceDetection>& detections,
                                        const std::vector<std::vector<float>>& looks, const std::vector<bool>& taken,
                                        const LookAt& look_at) {
  std::optional<std::size_t> best;
  std::optional<bool> old_box_holds;  // looked at once, when needed
  float best_overlap = kSameBox;
  for (std::size_t i = 0; i < detections.size(); ++i) {
    const float overlap = iou(face.box, detections[i].bbox);
    // An overlap of exactly kSameBox still counts, and of two detections that overlap equally the
    // later one wins.
    if (taken[i] || overlap < best_overlap) continue;
    if (look_correlation(face.look, looks[i]) < kSameLook) {
      if (!old_box_holds) old_box_holds = look_correlation(face.look, look_at(face.box)) >= kSameLook;
      if (!*old_box_holds) continue;
    }
    best = i;
    best_overlap = overlap;
  }
  return best;
}

bool due(std::uint32_t embedding_frames) {
  // The count is of embedding frames seen before this one. Counts 0 to 3 are due, then 11, 19, 27
  // and so on: (11 - 4) % 8 is 7.
  return embedding_frames < kFullStretch || (embedding_frames - kFullStretch) % kRefreshEvery == kRefreshEvery - 1;
}

// Whether a followed face is described on this embedding frame.
bool describe_now(const Followed& face, const LookAt& look_at) {
  if (!due(face.embedding_frames)) return false;
  // next_frame has already counted this frame in since_described. The due counts after the first
  // four lie at least eight frames after the last description, so they end here, and the picture
  // test below only ever spares one of the first four.
  if (face.since_described >= kRefreshEvery || face.described_look.empty()) return true;
  return look_correlation(face.described_look, look_at(face.described_box)) < kSamePicture;
}

// Copies the current box and look, so both must already be those of this frame when it is called.
void described(Followed& face, std::int64_t ts_ms) {
  face.described_box = face.box;
  face.described_ms = ts_ms;
  face.described_look = face.look;
  face.since_described = 0;
}

// The frame's grey at (x, y) between its four nearest pixels: a look is
// taken many times a frame (a still face's box is tried at 25 shifts), so
// the pixels are read once for the three channels.
float grey_bilinear(const FrameView& frame, float x, float y) {
  // Relies on x and y being clamped to the frame, as face_look does. Then only the right and lower
  // neighbours can fall outside, and they are held at the last column and row.
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  const int x1 = std::min(x0 + 1, static_cast<int>(frame.size.width) - 1);
  const int y1 = std::min(y0 + 1, static_cast<int>(frame.size.height) - 1);
  const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
  auto grey = [&](int px, int py) {
    const std::uint8_t* p = frame.rgb.data() + (static_cast<std::size_t>(py) * frame.size.width + px) * 3;
    return 0.299f * static_cast<float>(p[0]) + 0.587f * static_cast<float>(p[1]) + 0.114f * static_cast<float>(p[2]);
  };
  const float top = grey(x0, y0) + (grey(x1, y0) - grey(x0, y0)) * fx;
  const float bottom = grey(x0, y1) + (grey(x1, y1) - grey(x0, y1)) * fx;
  return top + (bottom - top) * fy;
}

}  // namespace

std::vector<float> face_look(const FrameView& frame, const FaceBox& box) {
  const float width = static_cast<float>(frame.size.width), height = static_cast<float>(frame.size.height);
  std::vector<float> look(static_cast<std::size_t>(kLookSide) * kLookSide);
  for (int r = 0; r < kLookSide; ++r)
    for (int c = 0; c < kLookSide; ++c) {
      // Boxes are fractions of the frame, and the half pixel taken off puts pixel centres on whole
      // numbers. With box.x 0.25, box.w 0.5 and a width of 640, column 0 samples (0.25 + 0.5 * 0.5
      // / 16) * 640 - 0.5 = 169.5, midway between pixels 169 and 170.
      const float x = std::clamp((box.x + box.w * (c + 0.5f) / kLookSide) * width - 0.5f, 0.0f, width - 1.0f);
      const float y = std::clamp((box.y + box.h * (r + 0.5f) / kLookSide) * height - 0.5f, 0.0f, height - 1.0f);
      look[static_cast<std::size_t>(r) * kLookSide + c] = grey_bilinear(frame, x, y);
    }
  const float mean = std::accumulate(look.begin(), look.end(), 0.0f) / static_cast<float>(look.size());
  float length = 0.0f;
  for (float& v : look) {
    v -= mean;
    length += v * v;
  }
  length = std::sqrt(length);
  // Written as a negation so that a NaN length also yields the empty look, and so that a flat box
  // is never divided by zero.
  if (!(length > 1e-3f)) return {};
  for (float& v : look) v /= length;
  return look;
}

float look_correlation(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return 0.0f;
  // With zero mean and unit length on both sides, the plain dot product is the correlation, from
  // -1 to 1. An empty look scores 0 above and so matches nothing.
  return std::inner_product(a.begin(), a.end(), b.begin(), 0.0f);
}

std::vector<bool> next_frame(Watch& watch, const std::vector<FaceDetection>& detections, const LookAt& look_at,
                             bool embedding_frame, std::int64_t ts_ms) {
  std::vector<std::vector<float>> looks;
  for (const auto& d : detections) looks.push_back(look_at(d.bbox));
  std::vector<bool> taken(detections.size(), false);
  // Holds indexes into next.faces, not pointers, because that vector may reallocate as faces are
  // added.
  std::vector<std::optional<std::size_t>> followed_by(detections.size());
  Watch next;
  for (const auto& face : watch.faces) {
    // Faces choose in the order of the watch, so an earlier face takes a detection that a later
    // one may overlap more.
    const auto at = continuation(face, detections, looks, taken, look_at);
    if (!at) continue;
    taken[*at] = true;
    followed_by[*at] = next.faces.size();
    next.faces.push_back(face);
  }
  std::vector<bool> describe(detections.size(), false);
  for (std::size_t i = 0; i < detections.size(); ++i) {
    if (!followed_by[i]) {
      // A new stretch begins; it is followed from its first description on.
      if (!embedding_frame) continue;
      describe[i] = true;
      // The 1 counts this embedding frame, on which the face is described.
      Followed face{detections[i].bbox, std::move(looks[i]), 1};
      described(face, ts_ms);
      next.faces.push_back(std::move(face));
      continue;
    }
    auto& face = next.faces[*followed_by[i]];
    if (embedding_frame) {
      // describe_now needs since_described with this frame counted and embedding_frames without
      // it, hence one increment before the call and one after.
      ++face.since_described;
      describe[i] = describe_now(face, look_at);
      ++face.embedding_frames;
    }
    face.box = detections[i].bbox;
    face.look = std::move(looks[i]);
    if (describe[i]) described(face, ts_ms);
  }
  watch = std::move(next);
  return describe;
}

std::optional<Description> carried_description(const Watch& watch, const FaceBox& box) {
  // The boxes are compared exactly, which works because next_frame copies the detection's box
  // unchanged. Pass that box, not a recomputed one.
  for (const auto& face : watch.faces)
    if (face.box == box) return Description{face.described_ms, face.described_box};
  return std::nullopt;
}

}  // namespace pipeline::faces::stretch
