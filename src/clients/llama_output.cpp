/*
 * Drains a child server's two output pipes on one background thread and keeps its newest lines.
 * The constructor hands both pipes to read_all, which polls them, cuts the bytes at line ends and
 * passes each line to add. Readers copy the list under the same mutex that guards the stop and end
 * flags. says_out_of_memory then searches such a list for signs of a failed allocation.
 */
#include "clients/llama_output.hpp"

#include <poll.h>

#include <algorithm>
#include <array>

#include "error/text.hpp"

namespace clients::llama {

namespace {

// A quiet poll returns this often, so the destructor's stop_ is seen within about 100 ms.
constexpr int kPollMs = 100;

// One pipe's bytes since its last line end.
struct Stream {
  std::optional<config::process::Pipe> pipe;
  std::string partial;
};

}  // namespace

OutputTail::OutputTail(std::optional<config::process::Pipe> out, std::optional<config::process::Pipe> err) {
  reader_ = std::thread([this, o = std::move(out), e = std::move(err)]() mutable { read_all(std::move(o), std::move(e)); });
}

OutputTail::~OutputTail() {
  {
    // The lock must be gone before join: read_all takes the mutex on its way out and would
    // otherwise never finish.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  if (reader_.joinable()) reader_.join();
}

void OutputTail::add(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return;
  std::lock_guard lock(mutex_);
  lines_.emplace_back(text.substr(0, kLineBytes));
  if (lines_.size() > kLines) lines_.erase(lines_.begin());
}

void OutputTail::read_all(std::optional<config::process::Pipe> out, std::optional<config::process::Pipe> err) {
  std::array<Stream, 2> streams{Stream{std::move(out), {}}, Stream{std::move(err), {}}};
  std::array<char, 4096> buffer{};
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
    }
    // Rebuilt each pass so closed or absent pipes drop out; polled[i] names the stream behind
    // fds[i], which may be the second one at index 0.
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    std::array<Stream*, 2> polled{};
    for (auto& stream : streams) {
      if (!stream.pipe || !stream.pipe->is_open()) continue;
      fds[count] = {stream.pipe->fd(), POLLIN, 0};
      polled[count++] = &stream;
    }
    if (count == 0) break;
    if (::poll(fds.data(), count, kPollMs) <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      auto& stream = *polled[i];
      auto read = stream.pipe->read_some(buffer);
      if (!read || *read == 0) {
        add(stream.partial);
        stream.partial.clear();
        stream.pipe->close();
        continue;
      }
      stream.partial.append(buffer.data(), *read);
      // One read may end several lines or none: "ab\ncd\ne" adds ab and cd and leaves e for the
      // next read.
      for (auto end = stream.partial.find('\n'); end != std::string::npos; end = stream.partial.find('\n')) {
        add(std::string_view(stream.partial).substr(0, end));
        stream.partial.erase(0, end + 1);
      }
      // A line without an end is kept as far as it is kept at all.
      if (stream.partial.size() > 4 * kLineBytes) {
        add(stream.partial);
        stream.partial.clear();
      }
    }
  }
  // When both pipes end, their last partial lines were added before this, so a woken waiter finds
  // them.
  std::lock_guard lock(mutex_);
  ended_ = true;
  ended_cv_.notify_all();
}

std::vector<std::string> OutputTail::lines_after_end(std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  ended_cv_.wait_for(lock, within, [this] { return ended_; });
  return lines_;
}

std::vector<std::string> OutputTail::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool says_out_of_memory(const std::vector<std::string>& lines) {
  // Must be lower case, since each line is lowered before the search.
  constexpr std::array<std::string_view, 6> kWords = {"out of memory",     "failed to allocate", "cannot allocate",
                                                      "unable to allocate", "bad_alloc",          "not enough memory"};
  return std::ranges::any_of(lines, [&](const std::string& line) {
    const auto text = error::text::ascii_lower(line);
    return std::ranges::any_of(kWords, [&](std::string_view word) { return text.find(word) != std::string::npos; });
  });
}

}  // namespace clients::llama
