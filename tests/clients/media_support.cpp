#include "media_support.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "clients/ffmpeg_tool.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"

namespace fs = std::filesystem;

namespace media_test {

const fs::path& dir() {
  static const fs::path path = [] {
    // Shared by the test processes of one build, so each fixture is made once.
    fs::path p = fs::temp_directory_path() / ("brolvek-media-fixtures-" + std::to_string(::getuid()));
    fs::create_directories(p);
    config::assets::set_root(p / "assets");
    config::artifacts::set_root(p / "artifacts");
    return p;
  }();
  return path;
}

fs::path make(const std::string& name, const std::vector<std::string>& args) {
  fs::path out = dir() / name;
  if (fs::exists(out)) return out;
  // Made under a private name, then renamed: other test processes may want it too.
  fs::path partial = out.parent_path() / ("partial-" + std::to_string(::getpid()) + "-" + out.filename().string());
  std::vector<std::string> full{"-v", "error", "-nostdin", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  full.push_back(partial.string());
  auto run = clients::ffmpeg::run_captured("ffmpeg", full, 60'000);
  if (!run || !run->success()) throw std::runtime_error("fixture failed: " + name + ": " + (run ? run->err : ""));
  fs::rename(partial, out);
  return out;
}

namespace {

fs::path write_file(const std::string& name, const std::string& text, bool executable) {
  fs::path out = dir() / name;
  fs::path partial = out.parent_path() / ("partial-" + std::to_string(::getpid()) + "-" + out.filename().string());
  std::ofstream(partial, std::ios::binary) << text;
  if (executable) fs::permissions(partial, fs::perms::owner_all);
  fs::rename(partial, out);
  return out;
}

}  // namespace

fs::path write_text(const std::string& name, const std::string& text) { return write_file(name, text, false); }

fs::path write_script(const std::string& name, const std::string& body) {
  return write_file(name, "#!/bin/sh\n" + body, true);
}

fs::path av_clip(const std::string& name, double secs, int fps, int width, int height) {
  auto d = std::to_string(secs);
  return make(name, {"-f", "lavfi", "-i",
                     "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                         ":rate=" + std::to_string(fps) + ":duration=" + d,
                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + d, "-c:v", "libx264",
                     "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

}  // namespace media_test
