/*
 * Turns a video, or one piece of it, into speaking scores per face by reading square grey frames
 * from an ffmpeg child process. crop_and_score runs the child, times each frame by its index and
 * passes it to handle_frame, which writes a fixed score or uses box_at and cut_crop to add a crop
 * to the track's batch. A batch is scored when it is full or just before a fixed score, so the
 * caller must score what is still pending once the stream ends. Batches, scores and the progress
 * counter live in the caller's ScoringContext.
 */
#include "pipeline/active_speaker/crops.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_frames.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "config/process.hpp"
#include "platform/process_group.hpp"

namespace pipeline::active_speaker::crops {

namespace {

// The longest wait for a frame before the cancel flag is looked at again, so a stalled ffmpeg
// cannot hold up a cancel.
constexpr auto kPoll = std::chrono::milliseconds(100);

error::AppError interrupted() { return error::active_speaker("active-speaker stage interrupted"); }

// Flushes the track's batch when it holds crops, so a fixed score never
// lands before model scores of earlier frames.
error::Result<void> add_fixed(TrackWork& work, ScoringContext& context, std::int64_t t, float speaking) {
  auto flushed = score_batch(work, context.scorer, *context.features, *context.scores);
  if (!flushed) return flushed;
  push_score(*context.scores, work.id, t, speaking);
  return {};
}

// Each visible track gets one fixed score or one crop for every frame. Its pending crops are
// therefore consecutive frames, which score_batch needs because it fetches the audio by the first
// time and the count alone.
error::Result<void> handle_frame(std::span<const std::uint8_t> frame, std::int64_t t, const AsdSettings& settings,
                                 ScoringContext& context) {
  // This counts tracks, not persons: two tracks that overlap at t lead to crops even when they
  // share a person_id.
  std::vector<TrackWork*> visible;
  for (auto& w : *context.work)
    if (w.first_ms <= t && t <= w.last_ms) visible.push_back(&w);
  const bool speech = in_speech(*context.speech, t);
  for (auto* w : visible) {
    if (!speech) {
      if (auto r = add_fixed(*w, context, t, 0.0f); !r) return r;
    } else if (visible.size() == 1) {
      if (auto r = add_fixed(*w, context, t, 0.5f); !r) return r;
    } else {
      w->pending.push_back(cut_crop(frame, settings.frame_size, box_at(*w->path, t), settings.box_margin));
      // Crops and times are added in pairs, since score_batch matches a value to its time by
      // index.
      w->pending_ms.push_back(t);
      if (w->pending.size() >= settings.batch_frames)
        if (auto r = score_batch(*w, context.scorer, *context.features, *context.scores); !r) return r;
    }
  }
  // The counter is shared by all workers, and fetch_add returns the old value, hence the + 1. The
  // 250th frame of 1000 reports 0.25. The cap of 0.99 leaves 1.0 to score_ranges, and a total of 0
  // reports nothing here.
  const auto done = context.done->fetch_add(1) + 1;
  if (context.total > 0 && *context.progress)
    (*context.progress)(std::min(static_cast<double>(done) / static_cast<double>(context.total), 0.99));
  return {};
}

}  // namespace

// The windows must ascend by start and not overlap, because only the last one that starts at or
// before t is checked. With {0, 1000} and {2000, 3000}, t = 1500 picks the first window and is
// outside it, while t = 1000 is still inside.
bool in_speech(const std::optional<SpeechWindows>& windows, std::int64_t t) {
  if (!windows) return true;
  auto after = std::upper_bound(windows->begin(), windows->end(), t,
                                [](std::int64_t at, const auto& w) { return at < w.first; });
  if (after == windows->begin()) return false;
  return t <= std::prev(after)->second;
}

faces::FaceBox box_at(const std::vector<faces::PathPoint>& path, std::int64_t t) {
  // The path must not be empty. These two returns also ensure that the search below finds a point
  // after t that has another before it, so both next and std::prev(next) are valid.
  if (t <= path.front().ts_ms) return path.front().bbox;
  if (t >= path.back().ts_ms) return path.back().bbox;
  auto next = std::upper_bound(path.begin(), path.end(), t,
                               [](std::int64_t at, const faces::PathPoint& p) { return at < p.ts_ms; });
  const auto& b = *next;
  const auto& a = *std::prev(next);
  // The share of the way from a to b: points at 1000 and 1200 ms with t = 1050 give 0.25, so an x
  // going from 0.4 to 0.6 becomes 0.45. The max avoids a division by zero.
  const float f = static_cast<float>(t - a.ts_ms) / static_cast<float>(std::max<std::int64_t>(b.ts_ms - a.ts_ms, 1));
  auto mix = [f](float x, float y) { return x + (y - x) * f; };
  return {mix(a.bbox.x, b.bbox.x), mix(a.bbox.y, b.bbox.y), mix(a.bbox.w, b.bbox.w), mix(a.bbox.h, b.bbox.h)};
}

std::vector<std::uint8_t> cut_crop(std::span<const std::uint8_t> frame, std::uint32_t side, const faces::FaceBox& box,
                                   float margin) {
  const float s = static_cast<float>(side);
  const float cx = box.x + box.w / 2.0f, cy = box.y + box.h / 2.0f;
  // Box values are fractions of the frame, so 1.0 is the whole side. With a margin of 0.4 a box
  // 0.2 wide becomes 0.28 wide around the same centre.
  const float sw = std::min(box.w * (1.0f + margin), 1.0f);
  const float sh = std::min(box.h * (1.0f + margin), 1.0f);
  // Near a border these can be negative, or the crop can run past the far side. The clamps on sy
  // and sx below then repeat the edge pixels.
  const float left = (cx - sw / 2.0f) * s, top = (cy - sh / 2.0f) * s;
  const float pw = std::max(sw * s, 1.0f), ph = std::max(sh * s, 1.0f);
  const float last = s - 1.0f;
  const std::size_t out_side = asd::kCropSide;
  auto pixel = [&](std::size_t x, std::size_t y) { return static_cast<float>(frame[y * side + x]); };
  std::vector<std::uint8_t> crop(asd::kCropBytes);
  for (std::size_t r = 0; r < out_side; ++r) {
    // Maps the centre of an output row to a source row; the halves convert between pixel centres
    // and indexes. With ph = 224 and top = 100, row 0 gives 1 + 100 - 0.5 = 100.5, an equal mix of
    // rows 100 and 101.
    const float sy = std::clamp((static_cast<float>(r) + 0.5f) / 112.0f * ph + top - 0.5f, 0.0f, last);
    const auto y0 = static_cast<std::size_t>(std::floor(sy));
    // On the last row there is no next one to read, so y1 stays on y0; fy is 0 there and the
    // result is unchanged.
    const std::size_t y1 = std::min<std::size_t>(y0 + 1, side - 1);
    const float fy = sy - static_cast<float>(y0);
    for (std::size_t c = 0; c < out_side; ++c) {
      const float sx = std::clamp((static_cast<float>(c) + 0.5f) / 112.0f * pw + left - 0.5f, 0.0f, last);
      const auto x0 = static_cast<std::size_t>(std::floor(sx));
      const std::size_t x1 = std::min<std::size_t>(x0 + 1, side - 1);
      const float fx = sx - static_cast<float>(x0);
      const float upper = pixel(x0, y0) + fx * (pixel(x1, y0) - pixel(x0, y0));
      const float lower = pixel(x0, y1) + fx * (pixel(x1, y1) - pixel(x0, y1));
      // Rounded first because the cast to a byte cuts off the fraction: 99.7 is stored as 100, not
      // 99.
      const float value = std::round(upper + fy * (lower - upper));
      crop[r * out_side + c] = static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
    }
  }
  return crop;
}

error::Result<void> crop_and_score(const std::filesystem::path& media, const AsdSettings& settings,
                                   const std::optional<Piece>& piece, std::uint64_t first_frame,
                                   ScoringContext& context) {
  const auto input = clients::ffmpeg::lossy_utf8(media.string());
  // A piece is passed as a start and a length in seconds: 750 frames at 25 per second are 30 s.
  // input_offset_ms moves only the place where ffmpeg reads; the times given to the scores do not
  // include it.
  const auto args =
      piece ? clients::ffmpeg::asd_crop_frames_window_args(
                  input, settings.sample_fps, settings.frame_size,
                  static_cast<double>(piece->start_ms + settings.input_offset_ms) / 1000.0,
                  static_cast<double>(piece->frame_count) / static_cast<double>(settings.sample_fps),
                  settings.decoder_threads)
            : clients::ffmpeg::asd_crop_frames_args(input, settings.sample_fps, settings.frame_size,
                                                    settings.decoder_threads);
  auto cmd = config::process::command(config::assets::tool_path("ffmpeg").string(), args);
  cmd.stdout_mode = config::process::Stdio::Pipe;
  cmd.stderr_mode = config::process::Stdio::Null;
  auto spawned = config::process::spawn_guarded(std::move(cmd));
  if (!spawned)
    return error::fail(error::active_speaker("ASD crop ffmpeg failed to run: " + error::display(spawned.error())));
  auto child = std::move(*spawned);  // dropping it unregisters the child on every way out
  auto out = child.take_stdout();
  if (!out) return error::fail(error::active_speaker("ASD crop ffmpeg had no stdout"));
  const std::size_t frame_size = static_cast<std::size_t>(settings.frame_size) * settings.frame_size;
  const std::uint64_t limit = piece ? piece->frame_count : clients::ffmpeg::kNoFrameLimit;
  auto frames = clients::ffmpeg::spawn_frame_reader(std::move(*out), frame_size, limit);
  if (!frames)
    return error::fail(error::active_speaker("ASD crop ffmpeg stream failed: " + error::display(frames.error())));

  std::uint64_t received = 0;
  for (;;) {
    // Checked before waiting, so the loop does not ask for a frame beyond the piece.
    if (received >= limit) {
      child.kill();  // it may still be writing past the piece
      break;
    }
    if (config::cancel::is_cancelled()) {
      child.kill();
      return error::fail(interrupted());
    }
    clients::ffmpeg::FrameResult item;
    const auto got = frames->recv_timeout(kPoll, item);
    if (got == clients::ffmpeg::FrameWait::TimedOut) continue;
    if (got == clients::ffmpeg::FrameWait::Ended) break;
    if (auto* failure = std::get_if<error::IoFailure>(&item)) {
      child.kill();
      if (config::cancel::is_cancelled()) return error::fail(interrupted());
      return error::fail(error::active_speaker("ASD crop ffmpeg stream failed: " + failure->message));
    }
    // The index counts from the start of the video, not of the piece, so a frame gets the same
    // time however the work was split.
    const auto t = frame_time_ms(first_frame + received, settings.sample_fps);
    auto handled = handle_frame(std::get<clients::ffmpeg::Frame>(item), t, settings, context);
    if (!handled) return handled;
    ++received;
  }
  auto status = child.wait();
  // A cancel during the wait is reported as an interruption, ahead of whatever exit status the
  // child ended with.
  if (config::cancel::is_cancelled()) return error::fail(interrupted());
  if (!status)
    return error::fail(error::active_speaker("waiting on ASD crop ffmpeg failed: " + error::display(status.error())));
  // A child killed at the limit has no successful exit, so the status counts only when frames are
  // short of the limit. Fewer frames with a successful exit are accepted.
  if (received < limit && !status->success())
    return error::fail(error::active_speaker("ASD crop ffmpeg exited with " + platform::process_group::describe(*status)));
  return {};
}

}  // namespace pipeline::active_speaker::crops
