#pragma once
// The last lines a local model server wrote on its outputs. The server's
// standard output and error are read on a thread of their own for as long as
// it runs (a child blocked on a full pipe would stop answering), and only the
// newest lines are kept: when the server stops, the log can say what it said
// last instead of guessing why.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/process.hpp"

namespace clients::llama {

class OutputTail {
 public:
  static constexpr std::size_t kLines = 12;        // kept, newest last
  static constexpr std::size_t kLineBytes = 400;   // a longer line is cut

  // Reads both pipes (either may be absent) until each has ended.
  OutputTail(std::optional<config::process::Pipe> out, std::optional<config::process::Pipe> err);
  // Stops reading (the pipes may still be open when the server was not reaped) and joins.
  ~OutputTail();
  OutputTail(const OutputTail&) = delete;
  OutputTail& operator=(const OutputTail&) = delete;

  // Waits up to `within` for both pipes to end (a server that exited has
  // closed them, but its last bytes may still be on their way), then the lines.
  std::vector<std::string> lines_after_end(std::chrono::milliseconds within);
  std::vector<std::string> lines() const;

 private:
  void read_all(std::optional<config::process::Pipe> out, std::optional<config::process::Pipe> err);
  void add(std::string_view text);

  mutable std::mutex mutex_;
  std::condition_variable ended_cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  bool stop_ = false;
  std::thread reader_;
};

// What the kept lines say of a server that could not get the memory it asked for.
bool says_out_of_memory(const std::vector<std::string>& lines);

}  // namespace clients::llama
