#include "pipeline/render/group_pipes.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace pipeline::render {

namespace {

// How often the waits below look again: a pipe's last bytes are read within
// a frame's time, and the encode's end is awaited only after a failure.
constexpr auto kDrainPoll = std::chrono::milliseconds(5);
constexpr auto kEndPoll = std::chrono::milliseconds(20);

}  // namespace

error::Result<std::unique_ptr<GroupPipes>> GroupPipes::make(const std::filesystem::path& dir, std::size_t count) {
  std::unique_ptr<GroupPipes> pipes(new GroupPipes());
  for (std::size_t g = 0; g < count; ++g) {
    auto path = dir / fmt::format("segments-{}.nut", g);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (::mkfifo(path.c_str(), 0600) != 0) return error::fail(error::io_errno(errno));
    pipes->paths_.push_back(std::move(path));
  }
  return pipes;
}

GroupPipes::~GroupPipes() {
  let_go();
  for (const auto& path : paths_) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

void GroupPipes::let_go() {
  if (held_fd_ >= 0) ::close(held_fd_);
  held_fd_ = -1;
}

error::Result<bool> GroupPipes::hold(std::size_t g) {
  std::lock_guard lock(mutex_);
  if (encode_ended_) return false;
  let_go();
  // Open for both ends: it never waits for the encode, and the pipe keeps a
  // writer between the group's start and its end.
  const int fd = ::open(paths_.at(g).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return error::fail(error::io_errno(errno));
  held_fd_ = fd;
  return true;
}

void GroupPipes::release_when_read() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      int unread = 0;
      // Letting go while bytes wait unread would drop them with the pipe's last opener.
      if (held_fd_ < 0 || encode_ended_ || ::ioctl(held_fd_, FIONREAD, &unread) != 0 || unread == 0) {
        let_go();
        return;
      }
    }
    std::this_thread::sleep_for(kDrainPoll);
  }
}

void GroupPipes::end_unwritten(std::size_t first) {
  while (!encode_ended_) {
    // Succeeds only while the encode waits to read that pipe; closing at once
    // gives it the end.
    for (std::size_t g = first; g < paths_.size(); ++g) {
      const int fd = ::open(paths_[g].c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(kEndPoll);
  }
}

void GroupPipes::encode_ended() {
  std::lock_guard lock(mutex_);
  encode_ended_ = true;
  let_go();
}

void GroupPipes::refuse_writers_until_groups_end() {
  while (!groups_ended_) {
    // A writer waiting in its open is let through by any reader's open; with
    // that reader gone again its writes fail at once.
    for (const auto& path : paths_) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(kEndPoll);
  }
}

}  // namespace pipeline::render
