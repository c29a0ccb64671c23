#pragma once
// What the picture-analysis tests share: one private assets and artifacts root
// per test process, and videos made once per user with ffmpeg's lavfi sources.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "support/media_fixture.hpp"

namespace analysis_fixture {

namespace fs = std::filesystem;

// The process's work folder; sets both roots on first use.
inline const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("brolvek-analysis-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    config::assets::set_root(d / "assets");
    config::artifacts::set_root(d / "artifacts");
    return d;
  }();
  return dir;
}

inline fs::path fixtures_dir() {
  fs::path d = fs::temp_directory_path() / ("brolvek-analysis-fixtures-" + std::to_string(::getuid()));
  fs::create_directories(d);
  return d;
}

inline fs::path video(const std::string& name, const std::vector<std::string>& args) {
  work_dir();
  return test_support::make_media(fixtures_dir(), name, args);
}

// 7 s at 25 frames per second with hard cuts at exactly 2.0 s and 4.4 s:
// a moving test pattern, colour bars, then colour stripes.
inline fs::path three_shots() {
  return video("three-shots.mp4",
               {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                "smptebars=size=320x240:rate=25:duration=2.4", "-f", "lavfi", "-i",
                "rgbtestsrc=size=320x240:rate=25:duration=2.6", "-filter_complex", "[0][1][2]concat=n=3:v=1:a=0",
                "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

// A fresh video id for each test.
inline std::string fresh_video_id() {
  static int counter = 0;
  return "video-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace analysis_fixture
