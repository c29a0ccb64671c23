/*
 * Cuts the byte stream of a pipe into frames of one size on a detached thread and passes them to a
 * consumer through a short queue. spawn_frame_reader creates the channel, which the thread and the
 * FrameReceiver own together, so it lives until the later of the two lets go. A full queue makes
 * the reader wait. Each side clears its alive flag when it leaves, which wakes the other. Used
 * frames can travel back through recycle to be filled again.
 */
#include "clients/ffmpeg_frames.hpp"

#include <cerrno>
#include <thread>

namespace clients::ffmpeg {

struct FrameChannel {
  std::mutex mutex;
  // Both sides wait on this one condition, for room or for an item, so a change of the queue or of
  // an alive flag notifies all waiters.
  std::condition_variable changed;
  std::deque<FrameResult> queue;
  std::vector<Frame> spare;  // handed back by the receiver
  bool sender_alive = true;
  bool receiver_alive = true;
};

namespace {

// Blocks for room; false when the receiver is gone.
bool send(FrameChannel& ch, FrameResult item) {
  std::unique_lock lock(ch.mutex);
  ch.changed.wait(lock, [&] { return !ch.receiver_alive || ch.queue.size() < kFrameChannelCapacity; });
  if (!ch.receiver_alive) return false;
  ch.queue.push_back(std::move(item));
  ch.changed.notify_all();
  return true;
}

// A spare frame of this size when the receiver handed one back, else a new one.
Frame frame_to_fill(FrameChannel& ch, std::size_t frame_size) {
  {
    std::lock_guard lock(ch.mutex);
    // Spares of another size are discarded on the way. A reused frame still holds old bytes, which
    // the reader overwrites in full before sending it.
    while (!ch.spare.empty()) {
      Frame frame = std::move(ch.spare.back());
      ch.spare.pop_back();
      if (frame.size() == frame_size) return frame;
    }
  }
  return Frame(frame_size);
}

void close_sender(FrameChannel& ch) {
  std::lock_guard lock(ch.mutex);
  ch.sender_alive = false;
  ch.changed.notify_all();
}

}  // namespace

FrameReceiver::FrameReceiver(std::shared_ptr<FrameChannel> channel) : channel_(std::move(channel)) {}

FrameReceiver::~FrameReceiver() {
  // A moved-from receiver has no channel and must not end the one that now belongs to another
  // receiver.
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_alive = false;
  channel_->queue.clear();
  channel_->changed.notify_all();
}

FrameWait FrameReceiver::recv_timeout(std::chrono::milliseconds timeout, FrameResult& item) {
  std::unique_lock lock(channel_->mutex);
  bool ready = channel_->changed.wait_for(lock, timeout,
                                          [&] { return !channel_->queue.empty() || !channel_->sender_alive; });
  if (!ready) return FrameWait::TimedOut;
  // Checked after the wait succeeded, so an empty queue here means the sender has left. Items
  // queued before it left are still delivered first.
  if (channel_->queue.empty()) return FrameWait::Ended;
  item = std::move(channel_->queue.front());
  channel_->queue.pop_front();
  channel_->changed.notify_all();
  return FrameWait::Item;
}

void FrameReceiver::recycle(Frame frame) {
  std::lock_guard lock(channel_->mutex);
  // Once the reader has ended nobody would refill the frame, so it is simply freed, as it is when
  // enough spares are waiting.
  if (channel_->sender_alive && channel_->spare.size() < kFrameChannelCapacity)
    channel_->spare.push_back(std::move(frame));
}

void frame_reader_thread(std::shared_ptr<FrameChannel> channel, config::process::Pipe pipe, std::size_t frame_size,
                         std::uint64_t frame_limit) {
  for (std::uint64_t sent = 0; sent < frame_limit; ++sent) {
    Frame frame = frame_to_fill(*channel, frame_size);
    std::size_t filled = 0;
    std::optional<error::IoFailure> failure;
    // One read may return less than a frame, so reads go on at `filled` until the frame is
    // complete, fails or the stream ends.
    while (filled < frame_size) {
      auto n = pipe.read_some(std::span<char>(reinterpret_cast<char*>(frame.data()) + filled, frame_size - filled));
      if (!n) {
        failure = n.error().io;
        break;
      }
      if (*n == 0) break;
      filled += *n;
    }
    if (failure) {
      send(*channel, *failure);
      break;
    }
    if (filled == 0) break;  // ended at a frame boundary
    if (filled < frame_size) {
      send(*channel, error::IoFailure{EPIPE, "ffmpeg produced a truncated frame"});
      break;
    }
    if (!send(*channel, std::move(frame))) break;
  }
  // Closed before the end is announced, so a receiver that sees Ended knows the pipe is closed.
  // After a frame limit this also lets an ffmpeg that is still writing fail instead of blocking on
  // a full pipe.
  pipe.close();
  close_sender(*channel);
}

error::Result<FrameReceiver> spawn_frame_reader(config::process::Pipe pipe, std::size_t frame_size,
                                                std::uint64_t frame_limit) {
  // With size 0 nothing would ever be read, and the stream would look ended at once.
  if (frame_size == 0) return error::fail(error::internal("frame size of 0"));
  auto channel = std::make_shared<FrameChannel>();
  // The thread constructor throws when the system cannot start a thread; this turns that into an
  // error result.
  try {
    std::thread(frame_reader_thread, channel, std::move(pipe), frame_size, frame_limit).detach();
  } catch (const std::system_error& e) {
    return error::fail(error::internal(std::string("cannot start the frame reader: ") + e.what()));
  }
  return FrameReceiver(std::move(channel));
}

}  // namespace clients::ffmpeg
