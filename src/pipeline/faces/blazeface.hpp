#pragma once
// The built-in face detector: MediaPipe's BlazeFace models run on frames in
// the video's own proportions (short side 256 pixels).
//
// A search runs the full-range model (256 × 256 input) on tiles of the frame
// at its own scale, which finds faces down to about 14 pixels, and the near
// model (128 × 128 input) on the whole frame for large ones. Between searches
// each face of the previous frame is looked for again in a square around it
// with the near model, which is several times cheaper than a search; a face
// that is not found again brings a search of every tile forward, once it has
// been followed (a box only a search saw and following cannot confirm is
// let go until the next search: it would otherwise bring a search on every
// other frame, and it was no face: see detect; a search's box around a
// followed face, more than twice its size, is dropped at once). Searches run every
// `kSearchEvery` frames with the near model and over every other tile in
// turn, so at 8 frames per second a large face that enters the picture is
// found within a second and a small one within two; while a face is
// followed, only every `kTilesEvery`-th search looks at tiles (a small face
// is then found within four seconds). The full-range model is the dearest
// part of the detector (five times the near model), and a face entering a
// shot whose faces are followed is rare; a cut away from a followed face
// searches every tile at once, and so does any cut of the picture (its grey
// thumbnail changes by `kCutChange` levels on average, and by as much more
// than it changed a frame before, as ffmpeg's scene score measures): a cut
// from a close-up to a wide shot may leave the near model a face to follow
// where the close-up was, and the wide shot's other faces to the tiles.
//
// A face whose box still holds the picture a model last found there (its
// grey thumbnail correlates with that one by at least `kStillLook`, which a
// shift of about 2% of the face's width already breaks), or holds it once
// moved by up to `kStillShift` pixels in half pixels, is where that box is:
// it is kept as it was found, without the near model, for up to
// `kStillFrames` frames in a row (at 8 frames per second it is looked at
// again at least every 2 seconds). Most faces in a talk sit still or drift by
// a pixel at most from frame to frame; a face that moves faster, turns, is
// covered or cut away changes its thumbnail and is looked for at once.
//
// Each model gives 896 anchors of one score logit and 16 values: the box
// centre and size in input pixels around the anchor's centre, then six
// keypoints (eyes image-left first, nose tip, mouth centre, ears).
//
// A detector owns its sessions and its tracking state; one thread at a time.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/ort.hpp"
#include "error/error.hpp"
#include "pipeline/faces/frame.hpp"
#include "pipeline/faces/model.hpp"

namespace pipeline::faces::blazeface {

inline constexpr std::uint32_t kShortSide = 256;
inline constexpr std::uint32_t kSearchEvery = 8;
inline constexpr std::uint32_t kTilesEvery = 2;
inline constexpr float kMinScore = 0.6f;
inline constexpr float kStillLook = 0.97f;
inline constexpr std::uint32_t kStillFrames = 15;
inline constexpr float kStillShift = 1.0f;  // pixels a still face's picture may move from frame to frame
inline constexpr float kCutChange = 10.0f;  // grey levels of 255: hard cuts 17-83, frames of one shot under 5
inline constexpr int kPictureWidth = 32, kPictureHeight = 18;

// The anchor layout of one model: two heads of square cells.
struct ModelLayout {
  std::uint32_t side = 0;
  std::array<std::uint32_t, 2> strides{};
  std::array<std::uint32_t, 2> anchors_per_cell{};
};
inline constexpr ModelLayout kFrontLayout{128, {8, 16}, {2, 6}};
inline constexpr ModelLayout kBackLayout{256, {16, 32}, {2, 6}};

struct Model {
  ModelLayout layout;
  std::string input_name;
  std::array<std::string, 2> scores;  // per head: [1, n, 1]
  std::array<std::string, 2> boxes;   // per head: [1, n, 16]
  config::ort::Session session;
};

// A square part of the frame in frame pixels (it may reach past the frame's
// edges, which read as black), and the model run on it.
struct Window {
  float x = 0, y = 0, side = 0;
  bool near_model = false;
};

// A face of the previous frame, and whether it was found again by following
// it (not only by a search); the thumbnail of its box when a model last found
// it there, and for how many frames since it has been kept as still.
struct TrackedFace {
  FaceDetection face;
  bool followed = false;
  std::vector<float> look;
  std::uint32_t still_frames = 0;
};

struct BlazeFaceDetector {
  Model front;
  Model back;
  FacesOptions options;
  std::vector<TrackedFace> tracked;  // the faces of the previous frame
  std::vector<bool> previous_stand;  // of the frame before it: see detect
  std::uint32_t since_search = kSearchEvery;
  std::uint64_t searches = 0;
  std::uint64_t tile_turns = 0;   // scheduled searches that looked at tiles
  std::uint32_t since_tiles = 0;  // scheduled searches since the last of those
  std::vector<std::uint8_t> picture;  // the previous frame's grey thumbnail
  float picture_change = 0;           // how much it changed from the one before
};

// Opens both models from the folder (the built-in files). Faces errors
// "onnxruntime: {}" and "BlazeFace model {} has unexpected outputs".
error::Result<BlazeFaceDetector> load_detector(const std::filesystem::path& models_dir, const FacesOptions& options,
                                               std::optional<unsigned> threads, config::ort::GpuMode provider);

// The frame ffmpeg should deliver for a video of width ÷ height `aspect`:
// short side kShortSide, long side in proportion (even).
FrameSize frame_size(float aspect);

// Forgets the faces of the previous frame (a new run of frames starts).
void reset(BlazeFaceDetector& detector);

// The faces of one frame, strongest first. A face only a search saw is no
// face until following finds it again on the next frame: after that frame,
// `previous_stand` says for each face this one gave whether it stands (it
// was followed here, or found again there). A box a search finds where
// there is no face (a shirt's pattern, a head and shoulders taken whole)
// is seldom found again by the near model in the square around it.
error::Result<std::vector<FaceDetection>> detect(BlazeFaceDetector& detector, const FrameView& frame);

// For each face the last frame gave, whether it stands without a next frame:
// it was followed onto that frame.
std::vector<bool> standing(const BlazeFaceDetector& detector);

// The pure parts.

// The search windows of a frame: full-range tiles of kBackLayout.side along
// its long side (none when the frame is about one tile), then the whole frame
// for the near model.
std::vector<Window> search_windows(FrameSize frame);
// The windows of a scheduled search: the near model's, and in the tiles'
// `turn`-th time every other tile (the even ones on even turns); without a
// turn, the near model's only.
std::vector<Window> tiles_in_turn(std::vector<Window> windows, std::optional<std::uint64_t> turn);
// The frame's grey thumbnail of kPictureWidth × kPictureHeight.
std::vector<std::uint8_t> picture_of(const FrameView& frame);
// The mean difference of two thumbnails in grey levels (255 when their
// sizes differ).
float picture_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);
// Whether the frame cuts away from the previous one; keeps its thumbnail.
bool picture_cut(BlazeFaceDetector& detector, const FrameView& frame);

// The near-model window around a face seen in the previous frame.
Window follow_window(const FaceBox& box, FrameSize frame);

// Decodes one model's raw outputs into detections in fractions of its input
// (at least `min_score`); values beyond the outputs' ends are never read.
std::vector<FaceDetection> decode(const ModelLayout& layout, std::array<std::span<const float>, 2> scores,
                                  std::array<std::span<const float>, 2> boxes, float min_score);

// Maps a detection in a window's fractions into the frame's fractions.
FaceDetection to_frame(const FaceDetection& d, const Window& window, FrameSize frame);

}  // namespace pipeline::faces::blazeface
