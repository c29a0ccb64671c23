#pragma once
// The groups of a grouped render reach the clip's encode through named pipes
// in the work folder, one a group, which the encode's concat list reads in
// turn while the groups run one after another beside it. Nothing of a group
// is kept on disk (written losslessly to files, a 1080x1920 picture took about
// a megabyte a frame in the work folder), and the groups' work overlaps the
// encode's.
//
// This process holds the pipe of the group that runs open, for reading and
// writing both, and lets go of it only once the encode has read every byte
// the group wrote. So:
// - the group never waits for the encode to open its pipe, and the encode
//   reads the pipe's end only after the group has ended;
// - when the encode ends first (a failure, a cancel), letting go leaves a
//   group that still writes no reader, and its write fails instead of
//   waiting for good;
// - when a group fails, the pipes after it give the encode an empty end
//   until it has ended, so it never waits for a group that will not run;
// - a group that opens its pipe only after the encode ended finds a reader
//   that at once goes away, so its open does not wait for good.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "error/error.hpp"

namespace pipeline::render {

class GroupPipes {
 public:
  // Makes `count` pipes in `dir` ("segments-{g}.nut"), replacing what a
  // render that was killed left there. Io on failure.
  static error::Result<std::unique_ptr<GroupPipes>> make(const std::filesystem::path& dir, std::size_t count);
  GroupPipes(const GroupPipes&) = delete;
  GroupPipes& operator=(const GroupPipes&) = delete;
  // Lets go of the held pipe and removes the pipes.
  ~GroupPipes();

  const std::vector<std::filesystem::path>& paths() const { return paths_; }

  // Before group `g` runs: holds its pipe open. False once the encode ended
  // (the group need not run); Io when the pipe cannot be opened.
  error::Result<bool> hold(std::size_t g);
  // After the held pipe's group ran: waits until the encode has read all it
  // wrote, or ended, then lets go of the pipe, so the encode reads its end.
  void release_when_read();
  // Group `first` and those after it will not be written: answers the
  // encode's open of any of them with an empty end, until the encode ends.
  void end_unwritten(std::size_t first);
  // Called once the encode ended: lets go of the held pipe.
  void encode_ended();
  // After the encode ended: answers a group's late open of its pipe with a
  // reader that goes away at once, so its writes fail, until `groups_ended`.
  void refuse_writers_until_groups_end();
  // Called once no group runs any more.
  void groups_ended() { groups_ended_ = true; }
  bool has_encode_ended() const { return encode_ended_.load(); }

 private:
  GroupPipes() = default;
  void let_go();

  std::vector<std::filesystem::path> paths_;
  std::mutex mutex_;
  int held_fd_ = -1;
  std::atomic<bool> encode_ended_ = false;
  std::atomic<bool> groups_ended_ = false;
};

}  // namespace pipeline::render
