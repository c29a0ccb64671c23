#pragma once
// Tiny media fixtures made with ffmpeg's lavfi sources. Each file is made once
// per folder: several test processes of one build may ask for it at a time.
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "clients/ffmpeg_tool.hpp"

namespace test_support {

// Runs the system ffmpeg with `args` (after "-v error -nostdin -y") to make
// `folder/name`, unless it is there already.
inline std::filesystem::path make_media(const std::filesystem::path& folder, const std::string& name,
                                        const std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  fs::path out = folder / name;
  if (fs::exists(out)) return out;
  // Made under a private name, then renamed: another process may want it too.
  fs::path partial = out.parent_path() / ("partial-" + std::to_string(::getpid()) + "-" + out.filename().string());
  std::vector<std::string> full{"-v", "error", "-nostdin", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  full.push_back(partial.string());
  auto run = clients::ffmpeg::run_captured("/usr/bin/ffmpeg", full, 60'000);
  if (!run || !run->success()) throw std::runtime_error("fixture failed: " + name + ": " + (run ? run->err : ""));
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
