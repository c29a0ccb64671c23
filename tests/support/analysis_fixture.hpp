#pragma once
// What the picture-analysis tests share: one private assets and artifacts root
// per test process, and videos made once per user with ffmpeg's lavfi sources.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "pipeline/faces/model.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace analysis_fixture {

namespace fs = std::filesystem;

// The process's work folder; sets both roots on first use. It is removed
// when the process exits (it holds the built-in models the process wrote,
// over 10 MB).
inline const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = test_support::process_temp_dir("brolvek-analysis");
    config::assets::set_root(d / "assets");
    config::artifacts::set_root(d / "artifacts");
    return d;
  }();
  return dir;
}

inline fs::path fixtures_dir() { return test_support::kept_dir("brolvek-analysis-fixtures"); }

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

// The first `seconds` of a video as a bare H.264 stream, which ffprobe gives
// no duration: an empty request of it analyses the whole video.
inline fs::path without_duration(const fs::path& source, int seconds) {
  return video(source.stem().string() + "-" + std::to_string(seconds) + "s.h264",
               {"-i", source.string(), "-t", std::to_string(seconds), "-an", "-c:v", "libx264", "-preset", "ultrafast",
                "-pix_fmt", "yuv420p", "-f", "h264"});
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

namespace analysis_fixture {

// The second public-domain portrait of python3-skimage: a man behind a
// camera, his head turned three-quarters.
inline constexpr const char* kCameraman = "/usr/lib/python3/dist-packages/skimage/data/camera.png";

// matplotlib's public-domain portrait of Grace Hopper (python3-matplotlib).
inline constexpr const char* kGraceHopper = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

// One packed RGB frame made by ffmpeg from a filter graph whose inputs are
// the pictures in order, then a grey canvas of the frame's size.
inline std::vector<std::uint8_t> composed_frame(const std::vector<std::string>& pictures, const std::string& graph,
                                                std::uint32_t width, std::uint32_t height) {
  std::vector<std::string> args = {"-v", "error", "-nostdin"};
  for (const auto& p : pictures) args.insert(args.end(), {"-i", p});
  args.insert(args.end(), {"-f", "lavfi", "-i",
                           "color=c=0x707070:s=" + std::to_string(width) + "x" + std::to_string(height),
                           "-filter_complex", graph, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  auto run = clients::ffmpeg::run_captured("/usr/bin/ffmpeg", args, 60'000);
  if (!run || !run->success()) throw std::runtime_error("ffmpeg could not compose: " + graph);
  return {run->out.begin(), run->out.end()};
}

// Real faces at the sizes the faces stage must find, 9 s of 1920 × 1080 at
// 25 fps over ffmpeg's moving test pattern: 0-3 s the astronaut with a face
// 60 pixels wide drifting right; 3-6 s two faces of 90 pixels at once, the
// astronaut and the cameraman; 6-9 s the astronaut mirrored, 120 pixels.
struct ExpectedFace {
  std::int64_t from_ms, to_ms;
  float cx, cy;  // face centre in pixels of the 1920 × 1080 frame at from_ms
  float vx;      // pixels per second to the right
  float size;    // face width in pixels
  bool astronaut;
};
inline const std::vector<ExpectedFace> kTargetFaces = {
    {0, 3000, 300.0f + 0.44f * 328.0f, 500.0f + 0.25f * 328.0f, 60.0f, 60.0f, true},
    {3000, 6000, 150.0f + 0.44f * 492.0f, 200.0f + 0.25f * 492.0f, 0.0f, 90.0f, true},
    {3000, 6000, 1100.0f + 0.427f * 562.0f, 250.0f + 0.32f * 562.0f, 0.0f, 90.0f, false},
    {6000, 9000, 800.0f + 0.56f * 656.0f, 150.0f + 0.25f * 656.0f, 0.0f, 120.0f, true},
};

// How well an analysis of that video follows each expected face: of the
// sampled frames inside its span (one frame off each end), those with an
// observation within half a face of it, and the persons of those observations.
struct TargetResult {
  std::size_t sampled = 0, seen = 0;
  std::set<std::uint64_t> persons;
};
inline std::vector<TargetResult> follow_targets(const pipeline::faces::FaceAnalysis& analysis) {
  std::vector<TargetResult> results;
  for (const auto& face : kTargetFaces) {
    TargetResult r;
    for (std::int64_t t = face.from_ms + 125; t < face.to_ms - 125; t += 125) {
      ++r.sampled;
      const float cx = face.cx + face.vx * static_cast<float>(t - face.from_ms) / 1000.0f;
      bool found = false;
      for (const auto& track : analysis.tracks)
        for (const auto& o : track.observations) {
          if (o.ts_ms != t) continue;
          const float ox = (o.bbox.x + o.bbox.w / 2) * 1920.0f, oy = (o.bbox.y + o.bbox.h / 2) * 1080.0f;
          if (std::abs(ox - cx) > face.size / 2 || std::abs(oy - face.cy) > face.size / 2) continue;
          found = true;
          r.persons.insert(track.person_id);
        }
      r.seen += found;
    }
    results.push_back(std::move(r));
  }
  return results;
}

// Two young women of face-api's demo photograph sample4.jpg (the package
// setup fetches), 8 s of 1280 × 720 at 25 fps: 0-4 s side by side on grey,
// the first on the left; then hard cuts every second between close shots of
// one (4-5 s and 6-7 s, on brown, left of centre) and of the other (on blue,
// right of centre), as two cameras would give them.
inline fs::path two_women_video(const std::string& photo) {
  const std::string first = "crop=360:360:590:30", second = "crop=360:360:940:100";
  return video(
      "two-women-two-cameras-720p-8s.mp4",
      {"-loop", "1", "-framerate", "25", "-i", photo, "-f", "lavfi", "-i", "color=c=0x606060:s=1280x720:r=25:d=8",
       "-f", "lavfi", "-i", "color=c=0x705030:s=1280x720:r=25:d=8", "-f", "lavfi", "-i",
       "color=c=0x304070:s=1280x720:r=25:d=8", "-filter_complex",
       "[0]split=4[a0][a1][b0][b1];[a0]" + first + ",scale=480:480[A];[b0]" + second + ",scale=480:480[B];[a1]" +
           first + ",scale=600:600[AC];[b1]" + second +
           ",scale=600:600[BC];[2][AC]overlay=260:60[AS];[3][BC]overlay=420:60[BS];"
           "[1][A]overlay=120:120:shortest=1[s1];[s1][B]overlay=680:120[s2];"
           "[s2][AS]overlay=0:0:enable='gte(t,4)*lt(t,5)+gte(t,6)*lt(t,7)'[s3];"
           "[s3][BS]overlay=0:0:enable='gte(t,5)*lt(t,6)+gte(t,7)',format=yuv420p",
       "-t", "8", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

// 14 s of 1280 × 720 at 25 fps: the astronaut's picture, 440 pixels, drifting
// right by 5 pixels a second over ffmpeg's moving test pattern (her face,
// 79 pixels wide, is centred at (293.6 + 5t, 230)). Searches of the whole
// frame also find her head and shoulders and her suit's chest as faces.
inline fs::path astronaut_over_pattern_video() {
  return video("astronaut-over-pattern-720p-14s.mp4",
               {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=14", "-loop", "1", "-framerate", "25",
                "-i", kPortrait, "-filter_complex",
                "[1]scale=440:440[a];[0][a]overlay=x='100+5*t':y=120:shortest=1,format=yuv420p", "-t", "14", "-c:v",
                "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

inline fs::path faces_targets_video() {
  return video(
      "faces-targets-1080p-9s.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=9", "-loop", "1", "-framerate", "25", "-i",
       kPortrait, "-loop", "1", "-framerate", "25", "-i", kCameraman, "-filter_complex",
       "[1]split=3[p1][p2][p3];[p1]scale=328:328[a];[p2]scale=492:492[b];[p3]scale=656:656,hflip[m];"
       "[2]scale=562:562,format=rgb24[c];"
       "[0][a]overlay=x='300+60*t':y=500:enable='lt(t,3)':shortest=1[s1];"
       "[s1][b]overlay=x=150:y=200:enable='between(t,3,6)':shortest=1[s2];"
       "[s2][c]overlay=x=1100:y=250:enable='between(t,3,6)':shortest=1[s3];"
       "[s3][m]overlay=x=800:y=150:enable='gte(t,6)':shortest=1,format=yuv420p",
       "-t", "9", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

}  // namespace analysis_fixture

namespace analysis_fixture {

// A podcast's pictures as two cameras and a wide one give them, 14 s of
// 1920 × 1080 at 25 fps with hard cuts: 0-3 s and from 10.52 s the wide
// two-shot (the astronaut on the left, her face 160 pixels tall; Grace
// Hopper on the right, hers about 230 pixels); centred close-ups of the
// astronaut at 3-6.76 s and of Hopper at 6.76-10.52 s, faces of 450-500
// pixels. The last two cuts fall 10 ms after a frame sampled at 8 per second
// (6.75 s, 10.5 s), which already shows the next shot, as the sampling
// takes each time's nearest frame.
inline fs::path podcast_shots_video() {
  return video(
      "podcast-shots-1080p-14s.mp4",
      {"-loop", "1", "-framerate", "25", "-i", kPortrait, "-loop", "1", "-framerate", "25", "-i", kGraceHopper, "-f",
       "lavfi", "-i", "color=c=0x707070:s=1920x1080:r=25:d=14", "-f", "lavfi", "-i",
       "color=c=0x303848:s=1920x1080:r=25:d=14", "-filter_complex",
       "[0]split=2[a0][a1];[1]split=2[h0][h1];[a0]scale=720:720,setsar=1[aw];[h0]scale=560:656,setsar=1[hw];"
       "[a1]crop=426:240:12:8,scale=1920:1080,setsar=1[ac];[h1]crop=500:500:6:0,scale=1080:1080,setsar=1[hc];"
       "[3][hc]overlay=420:0:shortest=1[hs];[2][aw]overlay=200:200:shortest=1[w1];[w1][hw]overlay=1150:150[w2];"
       "[w2][ac]overlay=0:0:enable='gte(t,2.98)*lt(t,6.74)'[w3];"
       "[w3][hs]overlay=0:0:enable='gte(t,6.74)*lt(t,10.5)',format=yuv420p",
       "-t", "14", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

// Whom a face at `ts_ms` whose centre lies `cx` across the frame shows in
// that video: the astronaut or Hopper. A frame sampled up to half a sample
// before a cut shows the next shot.
inline bool podcast_shows_astronaut(std::int64_t ts_ms, float cx) {
  if (ts_ms < 3000 || ts_ms >= 10500) return cx < 0.5f;
  return ts_ms < 6750;
}

}  // namespace analysis_fixture
