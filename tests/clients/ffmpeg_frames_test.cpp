// Raw frame streams over real ffmpeg output and over small writers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_frames.hpp"
#include "config/assets.hpp"
#include "media_support.hpp"
#include "support/temp_dir.hpp"

namespace ff = clients::ffmpeg;
using namespace std::chrono_literals;

namespace {

struct Stream {
  std::vector<std::size_t> frame_sizes;
  std::optional<std::string> error;
  bool ended = false;
};

// Receives until the end; a stream that stalls for 10 s fails the test.
Stream drain(ff::FrameReceiver& rx) {
  Stream s;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    ff::FrameResult item;
    auto got = rx.recv_timeout(100ms, item);
    if (got == ff::FrameWait::Ended) {
      s.ended = true;
      break;
    }
    if (got == ff::FrameWait::TimedOut) continue;
    if (auto* frame = std::get_if<ff::Frame>(&item)) s.frame_sizes.push_back(frame->size());
    else s.error = std::get<error::IoFailure>(item).message;
  }
  return s;
}

config::process::GuardedChild start(const std::string& program, std::vector<std::string> args) {
  auto cmd = config::process::command(program, std::move(args));
  cmd.stdout_mode = config::process::Stdio::Pipe;
  auto child = config::process::spawn_guarded(std::move(cmd));
  EXPECT_TRUE(child);
  return std::move(*child);
}

Stream stream_of_bytes(std::size_t bytes, std::size_t frame_size, std::uint64_t limit = ff::kNoFrameLimit) {
  auto child = start("head", {"-c", std::to_string(bytes), "/dev/zero"});
  auto rx = ff::spawn_frame_reader(std::move(*child.take_stdout()), frame_size, limit);
  EXPECT_TRUE(rx);
  auto s = drain(*rx);
  (void)child.wait();
  return s;
}

TEST(FrameStream, WholeFramesThenTheEnd) {
  auto exact = stream_of_bytes(3000, 1000);
  EXPECT_EQ(exact.frame_sizes, (std::vector<std::size_t>{1000, 1000, 1000}));
  EXPECT_FALSE(exact.error);
  EXPECT_TRUE(exact.ended);

  auto partial = stream_of_bytes(2500, 1000);
  EXPECT_EQ(partial.frame_sizes.size(), 2u);
  EXPECT_EQ(partial.error, "ffmpeg produced a truncated frame");
  EXPECT_TRUE(partial.ended);

  auto empty = stream_of_bytes(0, 1000);
  EXPECT_TRUE(empty.frame_sizes.empty());
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.ended);

  auto limited = stream_of_bytes(10000, 1000, 2);
  EXPECT_EQ(limited.frame_sizes.size(), 2u);
  EXPECT_TRUE(limited.ended);
}

TEST(FrameStream, ExactFrameCountsFromFfmpeg) {
  auto clip = media_test::av_clip("frames_src.mp4", 2.0);
  const std::uint32_t size = 32;
  // A window of 5 frames at 8 per second; the reader stops at the limit.
  auto windowed = start(config::assets::tool_path("ffmpeg").string(),
                        ff::face_frames_window_args(clip.string(), 8.0f, size, 0.5, 5.0 / 8.0, 1));
  auto rx = ff::spawn_frame_reader(std::move(*windowed.take_stdout()), size * size * 3, 5);
  ASSERT_TRUE(rx);
  auto s = drain(*rx);
  EXPECT_EQ(s.frame_sizes, std::vector<std::size_t>(5, size * size * 3));
  EXPECT_FALSE(s.error);
  (void)windowed.wait();

  auto whole = start(config::assets::tool_path("ffmpeg").string(), ff::asd_crop_frames_args(clip.string(), 8.0f, size, 0));
  auto rx2 = ff::spawn_frame_reader(std::move(*whole.take_stdout()), size * size, ff::kNoFrameLimit);
  ASSERT_TRUE(rx2);
  auto s2 = drain(*rx2);
  EXPECT_EQ(s2.frame_sizes.size(), 16u);  // 2 s at 8 frames per second, gray
  EXPECT_FALSE(s2.error);
  auto status = whole.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

// Lets a writer waiting at the named pipe `gate` go on: false when none came
// to it by the deadline (without a reader an open for writing fails at once).
bool open_gate(const std::filesystem::path& gate, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      const bool sent = ::write(fd, "\n", 1) == 1;
      ::close(fd);
      return sent;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A frame handed back is filled again with the stream's next bytes instead
// of a new one being made; one of another size is not used. The writer waits
// at a gate after each frame until the test has taken it (and handed the
// first back), so the third frame is read after the first came back however
// slowly the machine runs. The test may still hold the gate open for its
// first line when the writer comes to the gate again: that open reads no line
// (only the end), so the writer waits at the gate until it reads one.
TEST(FrameStream, AFrameHandedBackIsFilledAgain) {
  test_support::TempDir dir("brolvek-frames");
  const auto gate = dir.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  auto child = start("sh", {"-c",
                            "wait_gate() { until read _ <\"$0\"; do :; done; }; "
                            "printf aaaa; wait_gate; printf bbbb; wait_gate; printf cccc",
                            gate.string()});
  auto rx = ff::spawn_frame_reader(std::move(*child.take_stdout()), 4, ff::kNoFrameLimit);
  ASSERT_TRUE(rx);
  rx->recycle(ff::Frame(3));
  std::vector<std::string> contents;
  std::vector<const std::uint8_t*> buffers;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (contents.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    ff::FrameResult item;
    if (rx->recv_timeout(100ms, item) != ff::FrameWait::Item) continue;
    auto& frame = std::get<ff::Frame>(item);
    contents.emplace_back(frame.begin(), frame.end());
    buffers.push_back(frame.data());
    if (contents.size() == 1) rx->recycle(std::move(frame));
    if (contents.size() < 3) ASSERT_TRUE(open_gate(gate, deadline)) << "the writer never came to its gate";
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"aaaa", "bbbb", "cccc"}));
  ASSERT_EQ(buffers.size(), 3u);
  // The reader may have taken the room for the second frame before the first
  // came back; the third is read into it then.
  EXPECT_TRUE(buffers[1] == buffers[0] || buffers[2] == buffers[0]);
  (void)child.wait();
}

TEST(FrameStream, DroppingTheReceiverWhileTheReaderWaitsEndsTheRun) {
  media_test::dir();
  auto child = start(config::assets::tool_path("ffmpeg").string(),
                     {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                      "testsrc2=size=64x64:rate=25:duration=600", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"});
  {
    auto rx = ff::spawn_frame_reader(std::move(*child.take_stdout()), 64 * 64, ff::kNoFrameLimit);
    ASSERT_TRUE(rx);
    ff::FrameResult item;
    ASSERT_EQ(rx->recv_timeout(5s, item), ff::FrameWait::Item);
    std::this_thread::sleep_for(200ms);  // the channel fills and the reader blocks
  }
  // The reader closes the pipe, so ffmpeg meets a broken pipe and stops.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<config::process::ExitStatus> status;
  while (!status && std::chrono::steady_clock::now() < deadline) {
    auto polled = child.try_wait();
    ASSERT_TRUE(polled);
    status = *polled;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(status) << "ffmpeg kept running after the receiver was dropped";
  EXPECT_FALSE(status->success());
}

}  // namespace
