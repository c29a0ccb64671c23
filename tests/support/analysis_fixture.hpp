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

namespace analysis_fixture {

// Debian's public-domain portrait (python3-skimage).
inline constexpr const char* kPortrait = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

// 20 s at 640 × 360: the portrait panning slowly on a grey canvas for 10 s,
// then a hard cut to a closer framing of the same face that zooms in and
// drifts. The face is always in the picture.
inline fs::path portrait_video() {
  return video(
      "portrait-20s.mp4",
      {"-loop", "1", "-framerate", "25", "-t", "10", "-i", kPortrait, "-loop", "1", "-framerate", "25", "-t", "10",
       "-i", kPortrait, "-f", "lavfi", "-i", "color=c=0x404040:s=640x360:r=25:d=20", "-filter_complex",
       "[0]scale=320:320,setsar=1[a];"
       "[1]crop=300:300:60:0,zoompan=z='min(zoom+0.0015,1.3)':d=1:s=360x360:fps=25,setsar=1[b];"
       "[2]split[bg1][bg2];[bg1]trim=duration=10[c1];[bg2]trim=duration=10,setpts=PTS-STARTPTS[c2];"
       "[c1][a]overlay=x='60+12*t':y=20:shortest=1[s1];[c2][b]overlay=x='200-6*t':y=0:shortest=1[s2];"
       "[s1][s2]concat=n=2:v=1:a=0",
       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

}  // namespace analysis_fixture
