#pragma once
// Raw frame streams: a reader thread turns the standard output of a running
// ffmpeg into whole fixed-size frames, handed over a bounded channel.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "clients/ffmpeg_args.hpp"
#include "config/process.hpp"
#include "error/error.hpp"

namespace clients::ffmpeg {

using Frame = std::vector<std::uint8_t>;
// A frame, or the read failure that ended the stream (always its last item).
using FrameResult = std::variant<Frame, error::IoFailure>;

inline constexpr std::size_t kFrameChannelCapacity = 4;
inline constexpr std::uint64_t kNoFrameLimit = std::numeric_limits<std::uint64_t>::max();

struct FrameChannel;

// What a receive gives besides an item.
enum class FrameWait { Item, TimedOut, Ended };

// The consumer's end. Dropping it disconnects the channel, which ends the reader.
class FrameReceiver {
 public:
  explicit FrameReceiver(std::shared_ptr<FrameChannel> channel);
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&&) noexcept = default;
  ~FrameReceiver();

  // Waits up to `timeout` for the next item; Ended once the reader is gone
  // and nothing is queued.
  FrameWait recv_timeout(std::chrono::milliseconds timeout, FrameResult& item);

  // Hands a received frame back for the reader to fill again: a frame of a
  // megabyte or more freshly allocated for every frame costs the system a
  // page fault and a cleared page for every 4 KiB of it.
  void recycle(Frame frame);

 private:
  std::shared_ptr<FrameChannel> channel_;
};

// Takes the pipe, starts a detached reader thread and returns the receiving
// end. `frame_size` is at least 1; `frame_limit` stops the reader after that
// many frames without reading further.
error::Result<FrameReceiver> spawn_frame_reader(config::process::Pipe pipe, std::size_t frame_size,
                                                std::uint64_t frame_limit);

// The arguments of face sampling in the video's proportions: frames of
// width × height packed RGB at `rate` per second, decoded without deblocking
// and shrunk by area averaging so small faces keep their features (built
// beside the other frame commands).
Args face_frames_sized_args(std::string_view input, float rate, std::uint32_t width, std::uint32_t height,
                            const std::optional<TrimWindow>& window, std::uint32_t decoder_threads);

// The body of the reader thread.
void frame_reader_thread(std::shared_ptr<FrameChannel> channel, config::process::Pipe pipe, std::size_t frame_size,
                         std::uint64_t frame_limit);

}  // namespace clients::ffmpeg
