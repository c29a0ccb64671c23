// The pipes between a grouped render's groups and the clip's encode, with
// plain reads and writes standing in for the two ffmpeg runs, so that each
// order of events is forced rather than left to timing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/render/group_pipes.hpp"
#include "support/temp_dir.hpp"

namespace {

using pipeline::render::GroupPipes;
using namespace std::chrono_literals;

std::unique_ptr<GroupPipes> make_pipes(const std::filesystem::path& dir, std::size_t count) {
  auto pipes = GroupPipes::make(dir, count);
  EXPECT_TRUE(pipes);
  return pipes ? std::move(*pipes) : nullptr;
}

// Bytes a group wrote wait for the encode however late it comes to them:
// let go of while they were unread, the pipe would drop them and the encode
// would read an empty group.
TEST(GroupPipes, APipeIsLetGoOnlyOnceItsBytesWereRead) {
  test_support::TempDir dir;
  auto pipes = make_pipes(dir.path(), 1);
  ASSERT_TRUE(pipes && pipes->hold(0).value());
  const int group = ::open(pipes->paths()[0].c_str(), O_WRONLY);
  ASSERT_GE(group, 0);
  ASSERT_EQ(::write(group, "0123456789", 10), 10);
  ::close(group);

  std::atomic<bool> released = false;
  std::thread releaser([&] {
    pipes->release_when_read();
    released = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(released) << "let go with ten bytes unread";
  const int encode = ::open(pipes->paths()[0].c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(encode, 0);
  char read_back[16] = {};
  EXPECT_EQ(::read(encode, read_back, sizeof read_back), 10);
  releaser.join();
  EXPECT_EQ(::read(encode, read_back, sizeof read_back), 0) << "no end once let go";
  ::close(encode);
}

// After a group failed, an encode that only now opens that pipe, or a later
// one, is given an empty end instead of waiting for a writer for good.
TEST(GroupPipes, AnEncodeArrivingAfterAFailedGroupGetsTheEnd) {
  for (std::size_t late : {0u, 2u}) {
    SCOPED_TRACE(late);
    test_support::TempDir dir;
    auto pipes = make_pipes(dir.path(), 3);
    ASSERT_TRUE(pipes && pipes->hold(0).value());
    pipes->release_when_read();  // the group failed before writing
    std::thread encode([&] {
      std::this_thread::sleep_for(100ms);
      const int fd = ::open(pipes->paths()[late].c_str(), O_RDONLY);
      char byte = 0;
      EXPECT_EQ(::read(fd, &byte, 1), 0);
      ::close(fd);
      pipes->encode_ended();
    });
    pipes->end_unwritten(0);
    encode.join();
    EXPECT_TRUE(pipes->has_encode_ended());
  }
}

// Once the encode has ended, a group still writing fails at once rather than
// waiting for a reader, and no further group is started: whether it opened
// its pipe before the encode ended or only after.
TEST(GroupPipes, AGroupWritingAfterTheEncodeEndedFails) {
  for (const bool opens_late : {false, true}) {
    SCOPED_TRACE(opens_late ? "opens after the end" : "opens before the end");
    test_support::TempDir dir;
    auto pipes = make_pipes(dir.path(), 2);
    ASSERT_TRUE(pipes && pipes->hold(0).value());
    std::atomic<bool> opened = false, done = false;
    int write_error = 0;
    std::thread group([&] {
      // The failed write's signal is this thread's alone.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      while (opens_late && !pipes->has_encode_ended()) std::this_thread::sleep_for(1ms);
      const int fd = ::open(pipes->paths()[0].c_str(), O_WRONLY);
      opened = true;
      const std::vector<char> frame(1 << 20, 'x');
      ssize_t written = 0;
      while (written >= 0) written = ::write(fd, frame.data(), frame.size());
      write_error = errno;
      ::close(fd);
      // Taken off the thread so nothing is left to deliver.
      timespec none{};
      sigtimedwait(&pipe_signal, nullptr, &none);
      done = true;
    });
    while (!opens_late && !opened) std::this_thread::sleep_for(1ms);
    pipes->encode_ended();
    std::thread refuse([&] { pipes->refuse_writers_until_groups_end(); });
    for (int waited = 0; !done && waited < 10'000; waited += 10) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(done) << "the group still waits on its pipe";
    while (!done) {
      // Lets a stuck group through so the test can end.
      const int fd = ::open(pipes->paths()[0].c_str(), O_RDONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(10ms);
    }
    group.join();
    pipes->groups_ended();
    refuse.join();
    EXPECT_EQ(write_error, EPIPE);
    EXPECT_FALSE(pipes->hold(1).value());
  }
}

TEST(GroupPipes, ThePipesGoWithTheirOwner) {
  test_support::TempDir dir;
  std::filesystem::path first;
  {
    auto pipes = make_pipes(dir.path(), 2);
    ASSERT_TRUE(pipes);
    first = pipes->paths()[0];
    EXPECT_TRUE(std::filesystem::is_fifo(first));
    // A killed render's leftover is replaced.
    auto again = GroupPipes::make(dir.path(), 1);
    ASSERT_TRUE(again);
  }
  EXPECT_FALSE(std::filesystem::exists(first));
}

}  // namespace
