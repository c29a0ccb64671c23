#include "pipeline/faces/stream.hpp"

#include <fmt/core.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_frames.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "config/process.hpp"
#include "error/try.hpp"
#include "pipeline/calibrate/active.hpp"
#include "pipeline/faces/stretch.hpp"
#include "platform/inference.hpp"
#include "config/parallel.hpp"

namespace pipeline::faces {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kWorkerShareMs = 30000;
constexpr auto kPoll = std::chrono::milliseconds(100);

void append(FaceSamples& into, FaceSamples&& part) {
  for (auto& f : part.frames) into.frames.push_back(std::move(f));
  for (auto& [key, value] : part.embeddings) into.embeddings.insert_or_assign(key, std::move(value));
  for (auto& [key, value] : part.carried) into.carried.insert_or_assign(key, value);
}

// The models one scan needs.
struct Models {
  Detector detector;
  std::optional<Embedder> embedder;
};

error::Result<Models> open_models(const fs::path& detector_model, const std::optional<fs::path>& embedder_model,
                                  const FacesOptions& options, unsigned threads) {
  BROLVEK_TRY(detector, open_detector(detector_model, options, threads, session_provider()));
  Models models{std::move(*detector), std::nullopt};
  if (embedder_model) {
    BROLVEK_TRY(embedder, open_embedder(*embedder_model, threads));
    models.embedder = std::move(*embedder);
  }
  return models;
}

SampleWindow piece_window(const FrameSpan& piece, const FacesOptions& options) {
  return {frame_time_ms(piece.first_frame, options.sample_fps), piece.frame_count};
}

// Without ranges and without a known duration the video is read in one run.
bool whole_video_mode(std::int64_t duration_ms, const std::optional<std::vector<TimeRange>>& ranges) {
  return !ranges && duration_ms <= 0;
}

// With two workers or more, the calibrated count bounds the pool beside the
// CPU budget; BROLVEK_FACES_WORKERS still wins.
std::size_t pool_size(std::int64_t work_ms) {
  const auto calibration = calibrate::faces_calibration();
  return worker_count(work_ms, kWorkerShareMs, "BROLVEK_FACES_WORKERS",
                      calibration ? calibration->workers : std::nullopt);
}

// The pieces of a call with ranges or a known duration, and its pool size.
struct Pieces {
  std::vector<FrameSpan> pieces;
  std::uint64_t total = 0;
  std::size_t workers = 1;
};

Pieces plan_pieces(const FacesOptions& options, std::int64_t duration_ms,
                   const std::optional<std::vector<TimeRange>>& ranges) {
  std::vector<FrameSpan> spans;
  std::int64_t work_ms = duration_ms;
  if (ranges) {
    spans = ranges_to_frames(*ranges, options.sample_fps);
    work_ms = 0;
    for (const auto& r : *ranges) work_ms += std::max<std::int64_t>(r.end_ms - r.start_ms, 0);
  } else {
    const double frames = std::ceil(static_cast<double>(duration_ms) / 1000.0 * options.sample_fps);
    const auto count = frames > 0 ? static_cast<std::uint64_t>(std::min(frames, 1.8e19)) : 0;
    if (count > 0) spans.push_back({0, count});
  }
  Pieces out;
  for (const auto& s : spans) out.total += s.frame_count;
  if (out.total == 0) return out;
  out.workers = pool_size(work_ms);
  out.pieces = split_work(spans, out.workers);
  return out;
}

// How many sampling decoders run at once, and each one's share of the
// budget's threads: ffmpeg's own count (a thread a core) in each of them
// would hold several times the frames for no speed.
std::size_t decoders_at_once(const Pieces& pieces) {
  return std::max<std::size_t>(std::min(pieces.workers, pieces.pieces.size()), 1);
}

std::uint32_t sampling_threads(std::size_t at_once) {
  return static_cast<std::uint32_t>(config::parallel::budget_share(config::parallel::cpu_budget_threads(), at_once));
}

// What every worker of one call shares.
struct Shared {
  const fs::path& detector_model;
  const std::optional<fs::path>& embedder_model;
  const fs::path& proxy;
  const FacesOptions& options;
  const ProgressFn& progress;
  std::vector<FrameSpan> pieces;
  std::uint64_t total = 0;
  std::int64_t end_of_video_ms = 0;  // 0: unknown
  std::atomic<std::uint64_t> done{0};
  std::uint32_t decoder_threads = 0;
};

stream::ScanRequest piece_request(Shared& shared, const FrameSpan& piece) {
  stream::ScanRequest request;
  request.proxy = &shared.proxy;
  request.options = &shared.options;
  request.window = piece_window(piece, shared.options);
  request.first_frame = piece.first_frame;
  request.total = shared.total;
  request.done = &shared.done;
  request.progress = &shared.progress;
  request.decoder_threads = shared.decoder_threads;
  // The video's last frame may be missing from a window that reaches its end.
  const auto last_ms = frame_time_ms(piece.first_frame + piece.frame_count, shared.options.sample_fps);
  request.tolerate_short_end = shared.end_of_video_ms <= 0 || last_ms >= shared.end_of_video_ms;
  return request;
}

// The workers of a pool each have their own detector (it follows faces from
// frame to frame) but share one embedder, opened once and used by one worker
// at a time: a description is a small part of a worker's time, and opening
// the recognition network cost each worker a tenth of a second and its own
// copy of the weights.
error::Result<FaceSamples> run_pool(Shared& shared, std::size_t workers) {
  std::optional<Embedder> embedder;
  std::mutex embedder_lock;
  if (shared.embedder_model) {
    BROLVEK_TRY(opened, open_embedder(*shared.embedder_model, 1));
    embedder = std::move(*opened);
  }
  // Largest first, so that the short remainders of the clips are what ends the pool.
  const auto sizes = frame_counts(shared.pieces);
  BROLVEK_TRY(pieces, config::parallel::run_piece_workers_largest_first<FaceSamples>(
      sizes, workers,
      [&] { return open_models(shared.detector_model, std::nullopt, shared.options, 1); },
      [&](Models& models, std::size_t index) {
        auto request = piece_request(shared, shared.pieces[index]);
        request.embedder_lock = &embedder_lock;
        return stream::scan_range(models.detector, embedder ? &*embedder : nullptr, request);
      },
      error::faces("a faces worker thread panicked")));
  FaceSamples merged;
  for (auto& samples : *pieces) append(merged, std::move(samples));
  return merged;
}

error::Result<FaceSamples> run_sequential(Shared& shared) {
  const auto budget = static_cast<unsigned>(config::parallel::cpu_budget_threads());
  BROLVEK_TRY(models, open_models(shared.detector_model, shared.embedder_model, shared.options, budget));
  FaceSamples merged;
  for (const auto& piece : shared.pieces) {
    BROLVEK_TRY(samples, stream::scan_range(models->detector, models->embedder ? &*models->embedder : nullptr,
                                            piece_request(shared, piece)));
    append(merged, std::move(*samples));
  }
  return merged;
}

}  // namespace

EmbeddingKey embedding_key(std::int64_t ts_ms, const FaceBox& box) {
  return {ts_ms, std::bit_cast<std::uint32_t>(box.x), std::bit_cast<std::uint32_t>(box.y),
          std::bit_cast<std::uint32_t>(box.w), std::bit_cast<std::uint32_t>(box.h)};
}

std::size_t EmbeddingKeyHash::operator()(const EmbeddingKey& k) const {
  std::uint64_t h = static_cast<std::uint64_t>(k.ts_ms) * 0x9E3779B97F4A7C15ull;
  for (std::uint32_t v : {k.x, k.y, k.w, k.h}) h = (h ^ v) * 0x100000001B3ull;
  return static_cast<std::size_t>(h);
}

error::Result<FaceSamples> detect_ranges(const fs::path& detector_model, const FacesOptions& options,
                                         const std::optional<fs::path>& embedder_model, const fs::path& proxy,
                                         std::int64_t duration_ms, const std::optional<std::vector<TimeRange>>& ranges,
                                         const ProgressFn& progress) {
  Shared shared{detector_model, embedder_model, proxy, options, progress, {}, 0, duration_ms, {0}};
  if (whole_video_mode(duration_ms, ranges)) {
    BROLVEK_TRY(models, open_models(detector_model, embedder_model, options,
                                    static_cast<unsigned>(config::parallel::cpu_budget_threads())));
    stream::ScanRequest request;
    request.proxy = &proxy;
    request.options = &options;
    request.done = &shared.done;
    request.progress = &progress;
    request.decoder_threads = sampling_threads(1);
    return stream::scan_range(models->detector, models->embedder ? &*models->embedder : nullptr, request);
  }
  auto pieces = plan_pieces(options, duration_ms, ranges);
  shared.total = pieces.total;
  if (shared.total == 0) return FaceSamples{};
  shared.decoder_threads = sampling_threads(decoders_at_once(pieces));
  shared.pieces = std::move(pieces.pieces);
  if (pieces.workers < 2) return run_sequential(shared);
  return run_pool(shared, pieces.workers);
}

SamplingPlan sampling_plan(const fs::path& detector_model, const FacesOptions& options,
                           const std::optional<fs::path>& embedder_model, const fs::path& proxy,
                           std::int64_t duration_ms, const std::optional<std::vector<TimeRange>>& ranges) {
  const auto detector = detector_kind(detector_model);
  const auto embedder = embedder_model ? std::optional(embedder_kind(*embedder_model)) : std::nullopt;
  if (whole_video_mode(duration_ms, ranges))
    return {1, {stream::sampling_args(detector, embedder, options, proxy, std::nullopt, sampling_threads(1))}};
  const auto pieces = plan_pieces(options, duration_ms, ranges);
  SamplingPlan plan{decoders_at_once(pieces), {}};
  for (const auto& piece : pieces.pieces)
    plan.runs.push_back(stream::sampling_args(detector, embedder, options, proxy, piece_window(piece, options),
                                              sampling_threads(plan.workers)));
  return plan;
}

namespace stream {

namespace {

std::vector<FaceDetection> large_enough(std::vector<FaceDetection> detections, float min_area) {
  std::vector<FaceDetection> kept;
  for (auto& d : detections)
    if (d.bbox.w * d.bbox.h >= min_area) kept.push_back(std::move(d));
  return kept;
}

// The recognition network tells people apart from more pixels than the
// built-in detectors need to find them (a face 60 pixels wide in 1080p is 14
// in their frames): their frames are read at twice the size, shrunk for the
// detector, and the faces described from the larger ones.
FrameSize read_size(DetectorKind detector, std::optional<EmbedderKind> embedder, FrameSize detector_size) {
  if (embedder != EmbedderKind::Recognition || detector == DetectorKind::Yunet) return detector_size;
  return {detector_size.width * 2, detector_size.height * 2};
}

// A sampled frame as read, and the detector's faces on it.
struct HeldFrame {
  clients::ffmpeg::Frame rgb;       // at the read size
  std::vector<std::uint8_t> small;  // at the detector's size, when that is smaller
  std::uint64_t number = 0;
  std::vector<FaceDetection> found;

  FrameView detector_view(FrameSize read, FrameSize size) const {
    return read == size ? FrameView{rgb, read} : FrameView{small, size};
  }
};

void shrink(HeldFrame& frame, FrameSize read, FrameSize size) {
  if (read == size) return;
  frame.small.resize(static_cast<std::size_t>(size.width) * size.height * 3);
  const cv::Mat from(static_cast<int>(read.height), static_cast<int>(read.width), CV_8UC3, frame.rgb.data());
  cv::Mat to(static_cast<int>(size.height), static_cast<int>(size.width), CV_8UC3, frame.small.data());
  const platform::inference::OpenCvWork resampling;
  cv::resize(from, to, to.size(), 0, 0, cv::INTER_AREA);
}

// The faces of a frame wait for the next frame, which tells which of them
// stand (a box only a search saw must be found again by following); only
// those are kept, and described as the stretches of faces ask.
struct FrameFinisher {
  const FacesOptions& options;
  Embedder* embedder;
  const ScanRequest& request;
  FrameSize read, size;
  float aspect;
  stretch::Watch watch;
  FaceSamples result;

  error::Result<void> finish(HeldFrame& held, const std::vector<bool>& stands) {
    std::vector<FaceDetection> standing;
    for (std::size_t i = 0; i < held.found.size(); ++i)
      if (stands[i]) standing.push_back(std::move(held.found[i]));
    auto kept = large_enough(std::move(standing), options.min_face_area);
    const std::int64_t ts = frame_time_ms(held.number, options.sample_fps);
    if (embedder)
      if (auto described = describe(held, kept, ts); !described) return described;
    result.frames.push_back({ts, std::move(kept)});
    const auto done = request.done->fetch_add(1) + 1;
    if (request.total > 0)
      (*request.progress)(std::min(static_cast<double>(done) / static_cast<double>(request.total), 0.99));
    return {};
  }

  error::Result<void> describe(const HeldFrame& held, const std::vector<FaceDetection>& kept, std::int64_t ts) {
    const FrameView full{held.rgb, read};
    const FrameView detected = held.detector_view(read, size);
    const bool embedding_frame = held.number % std::max<std::uint32_t>(options.embed_every, 1) == 0;
    const auto wanted = stretch::next_frame(
        watch, kept, [&](const FaceBox& box) { return stretch::face_look(detected, box); }, embedding_frame, ts);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const auto& d = kept[i];
      if (!wanted[i]) {
        if (const auto carried = stretch::carried_description(watch, d.bbox))
          result.carried.insert_or_assign(embedding_key(ts, d.bbox), embedding_key(carried->ts_ms, carried->box));
        continue;
      }
      BROLVEK_TRY(vector, [&] {
        std::unique_lock<std::mutex> locked;
        if (request.embedder_lock) locked = std::unique_lock(*request.embedder_lock);
        return embed(*embedder, full, d.bbox, d.landmarks, aspect);
      }());
      result.embeddings.insert_or_assign(embedding_key(ts, d.bbox), std::move(*vector));
    }
    return {};
  }
};

}  // namespace

// The detector file takes square frames as specified for it; the built-in
// detectors take smaller frames in the video's proportions.
clients::ffmpeg::Args sampling_args(DetectorKind detector, std::optional<EmbedderKind> embedder,
                                    const FacesOptions& options, const fs::path& proxy,
                                    const std::optional<SampleWindow>& window, std::uint32_t decoder_threads) {
  const auto input = clients::ffmpeg::lossy_utf8(proxy.string());
  std::optional<clients::ffmpeg::TrimWindow> trim;
  if (window)
    trim = clients::ffmpeg::TrimWindow{static_cast<double>(window->start_ms + options.input_offset_ms) / 1000.0,
                                       static_cast<double>(window->frame_count) / static_cast<double>(options.sample_fps)};
  if (detector != DetectorKind::Yunet) {
    const FrameSize read = read_size(detector, embedder, frame_size(detector, options));
    return clients::ffmpeg::face_frames_sized_args(input, options.sample_fps, read.width, read.height, trim,
                                                   decoder_threads);
  }
  if (trim)
    return clients::ffmpeg::face_frames_window_args(input, options.sample_fps, options.input_size, trim->start_secs,
                                                    trim->duration_secs, decoder_threads);
  return clients::ffmpeg::face_frames_args(input, options.sample_fps, options.input_size, decoder_threads);
}

error::Result<FaceSamples> scan_range(Detector& detector, Embedder* embedder, const ScanRequest& request) {
  const auto& options = *request.options;
  const auto embedder_kind = embedder ? std::optional(kind_of(*embedder)) : std::nullopt;
  const FrameSize size = frame_size(detector, options);
  const FrameSize read = read_size(kind_of(detector), embedder_kind, size);
  // Square frames are the picture squeezed; the others keep its proportions.
  const float aspect = kind_of(detector) == DetectorKind::Yunet
                           ? options.aspect
                           : static_cast<float>(size.width) / static_cast<float>(size.height);
  auto cmd = config::process::command(config::assets::tool_path("ffmpeg").string(),
                                      sampling_args(kind_of(detector), embedder_kind, options, *request.proxy,
                                                    request.window, request.decoder_threads));
  cmd.stdout_mode = config::process::Stdio::Pipe;
  cmd.stderr_mode = config::process::Stdio::Null;
  auto spawned = config::process::spawn_guarded(std::move(cmd));
  if (!spawned) return error::fail(error::faces("face-sampling ffmpeg failed to run: " + error::display(spawned.error())));
  // Dropping the handle on any way out unregisters the child (and ends it if it still runs).
  auto child = std::move(*spawned);
  auto out = child.take_stdout();
  if (!out) return error::fail(error::faces("face-sampling ffmpeg had no stdout"));
  const std::size_t frame_size = static_cast<std::size_t>(read.width) * read.height * 3;
  const std::uint64_t limit = request.window ? request.window->frame_count : clients::ffmpeg::kNoFrameLimit;
  auto frames = clients::ffmpeg::spawn_frame_reader(std::move(*out), frame_size, limit);
  if (!frames) return error::fail(error::faces("face-sampling ffmpeg stream failed: " + error::display(frames.error())));
  begin_frames(detector);

  FrameFinisher finisher{options, embedder, request, read, size, aspect, {}, {}};
  std::optional<HeldFrame> held;
  std::vector<std::uint8_t> spare;  // the shrinking buffer of the frame last finished
  std::uint64_t received = 0;
  for (;;) {
    if (received >= limit) {
      child.kill();
      break;
    }
    if (config::cancel::is_cancelled()) {
      child.kill();
      return error::fail(error::faces("faces stage interrupted"));
    }
    clients::ffmpeg::FrameResult item;
    const auto got = frames->recv_timeout(kPoll, item);
    if (got == clients::ffmpeg::FrameWait::TimedOut) continue;
    if (got == clients::ffmpeg::FrameWait::Ended) break;
    if (auto* failure = std::get_if<error::IoFailure>(&item)) {
      child.kill();
      if (config::cancel::is_cancelled()) return error::fail(error::faces("faces stage interrupted"));
      return error::fail(error::faces("face-sampling ffmpeg stream failed: " + failure->message));
    }
    HeldFrame now{std::move(std::get<clients::ffmpeg::Frame>(item)), std::move(spare), request.first_frame + received,
                  {}};
    shrink(now, read, size);
    BROLVEK_TRY(found, detect(detector, now.detector_view(read, size)));
    now.found = std::move(*found);
    if (held) {
      BROLVEK_TRY_VOID(finisher.finish(*held, earlier_faces_stand(detector, held->found.size())));
      spare = std::move(held->small);
      frames->recycle(std::move(held->rgb));
    }
    held = std::move(now);
    ++received;
  }
  if (held)
    BROLVEK_TRY_VOID(finisher.finish(*held, last_faces_stand(detector, held->found.size())));
  auto status = child.wait();
  // A cancel kills the tool first; its early end is then the cancel, not a failure.
  if (config::cancel::is_cancelled()) return error::fail(error::faces("faces stage interrupted"));
  if (!status)
    return error::fail(error::faces("waiting on face-sampling ffmpeg failed: " + error::display(status.error())));
  if (received < limit) {
    if (!status->success())
      return error::fail(error::faces("face-sampling ffmpeg exited with " + platform::process_group::describe(*status)));
    const bool short_end_only = request.tolerate_short_end && received + 1 >= limit;
    if (request.window && !short_end_only)
      return error::fail(error::faces(fmt::format("face-sampling ffmpeg ended after {} of {} frames", received, limit)));
  }
  return std::move(finisher.result);
}

}  // namespace stream

}  // namespace pipeline::faces
