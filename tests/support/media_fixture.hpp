#pragma once
// Tiny media fixtures made with ffmpeg's lavfi sources. Each file is made once
// per folder: several test processes of one build, or several threads of one,
// may ask for it at a time, and a test may ask while it holds a cancel up.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process_group.hpp"

namespace test_support {

// A name beside `out` that no other maker, in this process or another, uses.
inline std::filesystem::path private_name(const std::filesystem::path& out) {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  return out.parent_path() / ("partial-" + std::to_string(::getpid()) + "-" + std::to_string(salt) + "-" +
                              std::to_string(++counter) + "-" + out.filename().string());
}

// Runs a fixture tool to its end. The tool is started outside the
// application's child-process registry: a cancel that the test under way holds
// up kills what is registered, and a fixture is not part of the code under test.
inline void run_fixture_tool(const std::string& program, const std::vector<std::string>& args, const std::string& what) {
  auto command = platform::process_group::command(program, args);
  command.stderr_mode = platform::process_group::Stdio::Pipe;
  auto child = platform::process_group::spawn(command);
  if (!child) throw std::runtime_error("fixture failed: " + what + ": cannot start " + program);
  std::string err;
  if (child->stderr_pipe)
    if (auto all = child->stderr_pipe->read_to_end()) err = std::move(*all);
  auto status = platform::process_group::reap(child->pid);
  if (!status || !status->success()) throw std::runtime_error("fixture failed: " + what + ": " + err);
}

// Runs the system ffmpeg with `args` (after "-v error -nostdin -y") to make
// `folder/name`, unless it is there already. The file is made under a private
// name and renamed into place whole, so a reader never sees half of it.
inline std::filesystem::path make_media(const std::filesystem::path& folder, const std::string& name,
                                        const std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  fs::path out = folder / name;
  if (fs::exists(out)) return out;
  fs::path partial = private_name(out);
  std::vector<std::string> full{"-v", "error", "-nostdin", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  full.push_back(partial.string());
  try {
    run_fixture_tool("/usr/bin/ffmpeg", full, name);
  } catch (...) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    throw;
  }
  fs::rename(partial, out);
  return out;
}

// H.264/AAC testsrc2 picture with a 440 Hz tone.
inline std::vector<std::string> av_clip_args(int width, int height, int fps, double secs) {
  auto d = std::to_string(secs);
  return {"-f", "lavfi", "-i",
          "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" + std::to_string(fps) +
              ":duration=" + d,
          "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + d, "-c:v", "libx264", "-preset",
          "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"};
}

}  // namespace test_support
