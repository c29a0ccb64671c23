#pragma once
// Face sampling: the requested ranges of a proxy (or the whole video) sampled
// at `sample_fps` into square RGB frames by ffmpeg, the faces of every frame
// detected and those of every `embed_every`-th frame embedded (a face that
// stays in place and looks the same less often: stretch.hpp). A frame's
// faces wait for the next frame, which tells which of them stand (a box only
// the built-in detector's search saw must be found again by following);
// only those are kept and described. The frames are
// cut into pieces of consecutive frame numbers, handed out in order to a pool
// of worker threads as they become free (each with its own detector and
// ffmpeg child, all sharing one embedder), and put back in piece order.
// Frame times come from frame numbers on the sampling grid,
// round(n × 1000 ÷ rate) ms, never from the decoder.
//
// A window whose stream ends before all its frames arrived is an error even
// when ffmpeg exits with 0 (only the very end of the video may lack its last
// frame), so the caller never records as covered a range it did not analyse.
// Cancellation is noticed within 100 ms by every worker.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "clients/ffmpeg_args.hpp"
#include "error/error.hpp"
#include "pipeline/coverage.hpp"
#include "pipeline/faces/model.hpp"
#include "pipeline/faces/models.hpp"

namespace pipeline::faces {

using ProgressFn = std::function<void(double)>;

struct SampledFrame {
  std::int64_t ts_ms = 0;
  std::vector<FaceDetection> detections;  // strongest first, after the area filter
};

// A face by its frame time and the exact bits of its box.
struct EmbeddingKey {
  std::int64_t ts_ms = 0;
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const EmbeddingKey&) const = default;
};
EmbeddingKey embedding_key(std::int64_t ts_ms, const FaceBox& box);

struct EmbeddingKeyHash {
  std::size_t operator()(const EmbeddingKey& k) const;
};
using EmbeddingTable = std::unordered_map<EmbeddingKey, std::vector<float>, EmbeddingKeyHash>;

// A face not described on its frame, and the description its stretch
// carries (stretch.hpp): the same face on an earlier frame.
using CarriedTable = std::unordered_map<EmbeddingKey, EmbeddingKey, EmbeddingKeyHash>;

struct FaceSamples {
  std::vector<SampledFrame> frames;
  EmbeddingTable embeddings;
  CarriedTable carried;
};

struct SampleWindow {
  std::int64_t start_ms = 0;
  std::uint64_t frame_count = 0;
};

// Samples and analyses the ranges (none: the whole video; a duration of 0 or
// less then means one run without a window and no progress).
error::Result<FaceSamples> detect_ranges(const std::filesystem::path& detector_model, const FacesOptions& options,
                                         const std::optional<std::filesystem::path>& embedder_model,
                                         const std::filesystem::path& proxy, std::int64_t duration_ms,
                                         const std::optional<std::vector<TimeRange>>& ranges,
                                         const ProgressFn& progress);

// The ffmpeg runs a call of detect_ranges with these arguments makes, in
// piece order, and how many of them run at once: what a bare decode of the
// same frames does.
struct SamplingPlan {
  std::size_t workers = 1;
  std::vector<clients::ffmpeg::Args> runs;
};
SamplingPlan sampling_plan(const std::filesystem::path& detector_model, const FacesOptions& options,
                           const std::optional<std::filesystem::path>& embedder_model,
                           const std::filesystem::path& proxy, std::int64_t duration_ms,
                           const std::optional<std::vector<TimeRange>>& ranges);

namespace stream {

// The ffmpeg arguments that sample a window (none: the whole video) for the
// detector and the embedder of these kinds, the decoder on `decoder_threads`
// (0: ffmpeg's own count).
clients::ffmpeg::Args sampling_args(DetectorKind detector, std::optional<EmbedderKind> embedder,
                                    const FacesOptions& options, const std::filesystem::path& proxy,
                                    const std::optional<SampleWindow>& window, std::uint32_t decoder_threads);

// One ffmpeg run over a window (none: the whole video) and everything done
// with its frames. `first_frame` numbers the window's first frame; `total`
// (0: none) scales the progress reports of the shared `done` counter.
// `tolerate_short_end` lets the stream lack its last frame (the video's end).
struct ScanRequest {
  const std::filesystem::path* proxy = nullptr;
  const FacesOptions* options = nullptr;
  std::optional<SampleWindow> window;
  std::uint64_t first_frame = 0;
  std::uint64_t total = 0;
  std::atomic<std::uint64_t>* done = nullptr;
  const ProgressFn* progress = nullptr;
  bool tolerate_short_end = false;
  std::mutex* embedder_lock = nullptr;  // held around each description when the embedder is shared
  std::uint32_t decoder_threads = 0;    // the sampling decoder's; 0: ffmpeg's own count
};
error::Result<FaceSamples> scan_range(Detector& detector, Embedder* embedder, const ScanRequest& request);

}  // namespace stream

}  // namespace pipeline::faces
