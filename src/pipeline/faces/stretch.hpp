#pragma once
// Which faces a sampling run describes. Describing a face through the
// recognition network is the dearest step per face, and a face that stays
// where it was and looks as it did is the same face: within one run of
// frames, each face is followed from frame to frame (its box overlaps the
// last one by half, and a small grey thumbnail correlates with the last one,
// either the thumbnail of its new box or, as boxes of small faces wander by
// a pixel or two, that of the old box on the new frame), and on the
// embedding frames a face so followed is described only for the first
// `kFullStretch` embedding frames of its stretch and then every
// `kRefreshEvery`-th one. A face whose picture has not changed since it was
// last described (the thumbnail of that box correlates with the one it had
// then by `kSamePicture`) would be described alike: it is described again
// only when `kRefreshEvery` embedding frames have passed. A face that moves
// away, changes its look (a cut to another face in the same place), or is
// not found on a frame starts a new stretch and is described again at once.
// At 8 frames per second, embedding every sixth, a face followed along is
// described every 6 s once its stretch has begun. Between its descriptions
// a followed face carries its stretch's last one: the tracker ends tracks
// at the shot cuts, and a cut that leaves a face where it was and as it
// looked (a jump cut within one framing) goes on with that face.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "pipeline/faces/frame.hpp"
#include "pipeline/faces/model.hpp"

namespace pipeline::faces::stretch {

inline constexpr int kLookSide = 16;
inline constexpr float kSameBox = 0.5f;      // least overlap with the last frame's box
inline constexpr float kSameLook = 0.8f;     // least correlation of the thumbnails
inline constexpr float kSamePicture = 0.97f;  // least correlation of a box's thumbnails for an unchanged picture
inline constexpr std::uint32_t kFullStretch = 4;
inline constexpr std::uint32_t kRefreshEvery = 8;

// A face's look: its box's grey thumbnail of kLookSide², zero mean and unit
// length (empty when the box holds no contrast).
std::vector<float> face_look(const FrameView& frame, const FaceBox& box);
float look_correlation(const std::vector<float>& a, const std::vector<float>& b);

struct Followed {
  FaceBox box;
  std::vector<float> look;               // of `box` on its frame
  std::uint32_t embedding_frames = 0;    // embedding frames seen in its stretch
  FaceBox described_box;                 // where it was last described
  std::int64_t described_ms = 0;         // on the frame of this time
  std::vector<float> described_look;     // the look of that box then
  std::uint32_t since_described = 0;     // embedding frames since
};

// The faces followed in one run of frames.
struct Watch {
  std::vector<Followed> faces;
};

// The look of a box on the frame at hand.
using LookAt = std::function<std::vector<float>(const FaceBox&)>;

// Takes the detections of the frame at `ts_ms`; for each, whether to
// describe it now (never on a frame that is not an embedding frame). Faces
// not followed onto this frame are forgotten.
std::vector<bool> next_frame(Watch& watch, const std::vector<FaceDetection>& detections, const LookAt& look_at,
                             bool embedding_frame, std::int64_t ts_ms);

// The last description of the followed face now at `box` (its frame's time
// and box; every followed face was described when its stretch began); none
// when no followed face is there.
struct Description {
  std::int64_t ts_ms = 0;
  FaceBox box;
};
std::optional<Description> carried_description(const Watch& watch, const FaceBox& box);

}  // namespace pipeline::faces::stretch
