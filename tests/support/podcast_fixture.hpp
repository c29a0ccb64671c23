#pragma once
// An edited two-person podcast made only of real material: the LibriVox
// reader of pocketsphinx-testdata speaks for the astronaut (python3-skimage)
// and the man who reads its cards speaks for Grace Hopper (python3-matplotlib),
// in turns 700 ms apart. The picture is a wide two-shot (the astronaut on the
// left, Grace Hopper on the right, both drifting a few pixels) between
// close-ups of whoever speaks, with hard cuts in the pauses; 1280 × 720 at
// 25 fps. Made once per user, in a scratch folder renamed into place whole,
// with its ground truth written beside it: who speaks when (each clip's
// voiced stretch), which shot shows what, and where each face is.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/media_fixture.hpp"
#include "support/real_speech_fixture.hpp"
#include "support/wav_fixture.hpp"

namespace podcast_fixture {

namespace fs = std::filesystem;

inline constexpr int kWidth = 1280, kHeight = 720, kFps = 25;
inline constexpr std::int64_t kPauseMs = 700;    // between turns; cuts lie in its middle
inline constexpr std::int64_t kInTurnMs = 300;   // between the clips of one turn
inline constexpr int kAstronaut = 0, kHopper = 1;
inline constexpr int kWide = -1;  // a shot that shows both; otherwise the person of a close-up

// One voiced stretch of a person.
struct Speech {
  int person = 0;
  std::int64_t start_ms = 0, end_ms = 0;
};

struct Shot {
  std::int64_t start_ms = 0, end_ms = 0;
  int shows = kWide;
};

// A face's centre and width, as fractions of the frame.
struct Place {
  double cx = 0, cy = 0, w = 0;
};

struct Podcast {
  fs::path video;
  std::int64_t duration_ms = 0;
  std::vector<Speech> speech;  // in time order
  std::vector<Shot> shots;     // in time order, covering the whole video
  std::array<Place, 2> wide;   // where each person is in a wide shot
  std::array<Place, 2> close;  // where a close-up puts its person

  const Shot& shot_at(std::int64_t t) const {
    for (const auto& s : shots)
      if (t < s.end_ms) return s;
    return shots.back();
  }
  // The person speaking at `t`, or -1 in a pause.
  int speaker_at(std::int64_t t) const {
    for (const auto& s : speech)
      if (t >= s.start_ms && t < s.end_ms) return s.person;
    return -1;
  }
};

// The script: who speaks which recordings, and whether the editor cut to a
// close-up of the speaker for that turn. Turns that share a kind of shot
// share the shot.
struct Line {
  int person;
  std::vector<std::string> clips;  // "0870": the reader's book clip; "001": a card
  bool close;
};

inline const std::vector<Line>& script() {
  static const std::vector<Line> lines = {
      {kAstronaut, {"0870"}, false},        {kHopper, {"001", "002"}, false}, {kAstronaut, {"0880"}, true},
      {kHopper, {"003", "004"}, true},      {kAstronaut, {"0890"}, false},    {kHopper, {"005"}, false},
      {kAstronaut, {"0930"}, false},        {kHopper, {"002"}, true},         {kAstronaut, {"0920"}, false},
      {kHopper, {"003"}, false},            {kAstronaut, {"0880"}, false},    {kAstronaut, {"0870"}, true},
      {kHopper, {"004", "005"}, false},     {kAstronaut, {"0930"}, false},    {kHopper, {"001", "003"}, true},
      {kAstronaut, {"0890"}, false},        {kHopper, {"002"}, false},
  };
  return lines;
}

inline fs::path recording(const std::string& clip) {
  if (clip.size() == 3) return real_speech::kBookDir.parent_path() / "cards" / (clip + ".wav");
  return real_speech::kBookDir / ("sense_and_sensibility_01_austen_64kb-" + clip + ".wav");
}

// The first and last 10 ms (as sample offsets) whose level reaches 5 % of
// the clip's loudest: where its voice is, without its lead-in and tail.
inline std::pair<std::size_t, std::size_t> voiced(const std::vector<std::int16_t>& samples) {
  const auto levels = real_speech::levels_10ms(samples);
  const double loudest = levels.empty() ? 0 : *std::max_element(levels.begin(), levels.end());
  std::size_t first = 0, last = levels.size();
  while (first < levels.size() && levels[first] < loudest / 20) ++first;
  while (last > first && levels[last - 1] < loudest / 20) --last;
  return {first * 160, last * 160};
}

// Cut times fall on frame starts.
inline std::int64_t on_frame(std::int64_t ms) { return ms / (1000 / kFps) * (1000 / kFps); }

inline std::string seconds(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ms) / 1000.0);
  return text;
}

// ffmpeg's enable expression for the shots that show `who`: from half a
// frame before each cut, so that the cut's own frame is the first shown.
inline std::string enable_for(const std::vector<Shot>& shots, int who) {
  std::string expr;
  for (const auto& s : shots) {
    if (s.shows != who) continue;
    if (!expr.empty()) expr += "+";
    expr += "gte(t," + seconds(s.start_ms - 20) + ")*lt(t," + seconds(s.end_ms - 20) + ")";
  }
  return expr.empty() ? "0" : expr;
}

inline constexpr const char* kAstronautPicture = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
inline constexpr const char* kHopperPicture = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

inline bool available() {
  return fs::exists(recording("0870")) && fs::exists(recording("001")) && fs::exists(kAstronautPicture) &&
         fs::exists(kHopperPicture);
}

// Where the faces lie in the two pictures (fractions of each picture) and
// where the pictures are put: the wide shot's (x, y, width) per person, and
// the close-ups' scale, set so that the face's centre is the frame's.
struct Picture {
  double face_x, face_y, face_w;  // in fractions of the picture
  int w, h;                       // the picture's pixels
};
inline constexpr Picture kPictures[2] = {{0.44, 0.25, 0.18, 512, 512}, {0.51, 0.40, 0.37, 512, 600}};
inline constexpr int kWideX[2] = {80, 900}, kWideY[2] = {140, 150}, kWideW[2] = {440, 240};
inline constexpr int kCloseW[2] = {1000, 560};

inline int even(double v) { return static_cast<int>(std::lround(v / 2)) * 2; }

inline Podcast layout() {
  Podcast p;
  for (int who : {kAstronaut, kHopper}) {
    const auto& pic = kPictures[who];
    const double wide_h = even(kWideW[who] * double(pic.h) / pic.w);
    p.wide[who] = {(kWideX[who] + pic.face_x * kWideW[who]) / kWidth, (kWideY[who] + pic.face_y * wide_h) / kHeight,
                   pic.face_w * kWideW[who] / kWidth};
    p.close[who] = {0.5, 0.5, pic.face_w * kCloseW[who] / kWidth};
  }
  return p;
}

inline Podcast make(const fs::path& dir) {
  fs::create_directories(dir);
  Podcast p = layout();
  std::vector<std::int16_t> all(16 * 500, 0);
  std::vector<std::pair<int, std::int64_t>> turn_kinds;  // shot kind and the turn's start
  for (const auto& line : script()) {
    const auto start = static_cast<std::int64_t>(all.size() / 16);
    for (std::size_t i = 0; i < line.clips.size(); ++i) {
      if (i > 0) all.insert(all.end(), 16 * kInTurnMs, 0);
      const auto clip = real_speech::read_16k(recording(line.clips[i]), dir / "clip.wav");
      const auto [from, to] = voiced(clip);
      const auto at = static_cast<std::int64_t>(all.size());
      p.speech.push_back({line.person, (at + static_cast<std::int64_t>(from)) / 16,
                          (at + static_cast<std::int64_t>(to)) / 16});
      all.insert(all.end(), clip.begin(), clip.end());
    }
    turn_kinds.push_back({line.close ? line.person : kWide, start});
    all.insert(all.end(), 16 * kPauseMs, 0);
  }
  p.duration_ms = on_frame(static_cast<std::int64_t>(all.size() / 16));
  all.resize(static_cast<std::size_t>(p.duration_ms) * 16, 0);
  for (const auto& [kind, start] : turn_kinds) {
    if (!p.shots.empty() && p.shots.back().shows == kind) continue;
    const std::int64_t cut = p.shots.empty() ? 0 : on_frame(start - kPauseMs / 2);
    if (!p.shots.empty()) p.shots.back().end_ms = cut;
    p.shots.push_back({cut, 0, kind});
  }
  p.shots.back().end_ms = p.duration_ms;
  fs::remove(dir / "clip.wav");

  const fs::path wav = dir / "speech.wav";
  test_support::WavBytes bytes;
  bytes.sample_rate = 16000;
  bytes.pcm16(all).write(wav);

  const auto scale = [](int who, int w) {
    return std::to_string(w) + ":" + std::to_string(even(w * double(kPictures[who].h) / kPictures[who].w));
  };
  const auto close_at = [&](int who) {
    const double h = even(kCloseW[who] * double(kPictures[who].h) / kPictures[who].w);
    return "x=" + std::to_string(std::lround(kWidth / 2.0 - kPictures[who].face_x * kCloseW[who])) +
           ":y=" + std::to_string(std::lround(kHeight / 2.0 - kPictures[who].face_y * h));
  };
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  const std::string secs = seconds(p.duration_ms);
  const std::string graph =
      "[0]split=2[a0][a1];[1]split=2[b0][b1];"
      "[a0]scale=" + scale(kAstronaut, kWideW[kAstronaut]) + ",setsar=1[aw];"
      "[b0]scale=" + scale(kHopper, kWideW[kHopper]) + ",setsar=1[bw];"
      "[a1]scale=" + scale(kAstronaut, kCloseW[kAstronaut]) + ",setsar=1[ac];"
      "[b1]scale=" + scale(kHopper, kCloseW[kHopper]) + ",setsar=1[bc];"
      "[2][aw]overlay=x='" + std::to_string(kWideX[0]) + "+4*sin(t/3)':y='" + std::to_string(kWideY[0]) +
      "+3*sin(t/4)':shortest=1[w1];"
      "[w1][bw]overlay=x='" + std::to_string(kWideX[1]) + "+4*sin(t/5)':y='" + std::to_string(kWideY[1]) +
      "+3*sin(t/3)':shortest=1[wide];"
      "[3][ac]overlay=" + close_at(kAstronaut) + ":shortest=1[closeA];"
      "[4][bc]overlay=" + close_at(kHopper) + ":shortest=1[closeB];"
      "[wide][closeA]overlay=enable='" + enable_for(p.shots, kAstronaut) + "'[v1];"
      "[v1][closeB]overlay=enable='" + enable_for(p.shots, kHopper) + "',format=yuv420p[v]";
  const fs::path video = dir / "podcast.mp4";
  test_support::run_fixture_tool(
      "/usr/bin/ffmpeg",
      {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-loop", "1", "-framerate", std::to_string(kFps), "-i",
       kAstronautPicture, "-loop", "1", "-framerate", std::to_string(kFps), "-i", kHopperPicture, "-f", "lavfi", "-i",
       "color=c=0x3a3f44:s=" + size + ":r=25:d=" + secs, "-f", "lavfi", "-i",
       "color=c=0x4a3b30:s=" + size + ":r=25:d=" + secs, "-f", "lavfi", "-i",
       "color=c=0x2f3b4a:s=" + size + ":r=25:d=" + secs, "-i", wav.string(), "-filter_complex", graph, "-map", "[v]",
       "-map", "5:a", "-t", secs, "-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-g", "50", "-c:a", "aac",
       "-b:a", "128k", "-ar", "48000", "-movflags", "+faststart", video.string()},
      "podcast");
  fs::remove(wav);
  p.video = video;
  return p;
}

inline void write_truth(const Podcast& p, const fs::path& file) {
  std::ofstream out(file);
  out << "# duration_ms, then: speech PERSON START END | shot SHOWS START END (SHOWS -1: wide) |\n"
         "# wide/close PERSON CX CY W (face centre and width, fractions of the frame);\n"
         "# person 0 is the astronaut (the LibriVox reader), 1 Grace Hopper (the man of the cards)\n";
  out << p.duration_ms << "\n";
  for (const auto& s : p.speech) out << "speech " << s.person << " " << s.start_ms << " " << s.end_ms << "\n";
  for (const auto& s : p.shots) out << "shot " << s.shows << " " << s.start_ms << " " << s.end_ms << "\n";
  for (int who : {kAstronaut, kHopper}) {
    out << "wide " << who << " " << p.wide[who].cx << " " << p.wide[who].cy << " " << p.wide[who].w << "\n";
    out << "close " << who << " " << p.close[who].cx << " " << p.close[who].cy << " " << p.close[who].w << "\n";
  }
}

inline Podcast read_truth(const fs::path& dir) {
  Podcast p;
  p.video = dir / "podcast.mp4";
  std::ifstream in(dir / "truth.txt");
  std::string word;
  while (in >> word) {
    if (word == "#") {
      std::getline(in, word);
    } else if (word == "speech") {
      Speech s;
      in >> s.person >> s.start_ms >> s.end_ms;
      p.speech.push_back(s);
    } else if (word == "shot") {
      Shot s;
      in >> s.shows >> s.start_ms >> s.end_ms;
      p.shots.push_back(s);
    } else if (word == "wide" || word == "close") {
      int who = 0;
      Place place;
      in >> who >> place.cx >> place.cy >> place.w;
      (word == "wide" ? p.wide : p.close).at(static_cast<std::size_t>(who)) = place;
    } else {
      p.duration_ms = std::stoll(word);
    }
  }
  return p;
}

// The podcast kept in `cache` ("podcast-v1/podcast.mp4" with "truth.txt"),
// made by the first process that asks while the others wait on a lock.
inline Podcast cached(const fs::path& cache) {
  const fs::path dir = cache / "podcast-v1";
  const int lock = ::open((cache / "podcast.lock").c_str(), O_CREAT | O_RDWR, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  if (!fs::exists(dir / "truth.txt")) {
    const fs::path scratch = test_support::private_name(dir);
    fs::remove_all(scratch);
    try {
      write_truth(make(scratch), scratch / "truth.txt");
      fs::rename(scratch, dir);
    } catch (...) {
      fs::remove_all(scratch);
      if (lock >= 0) ::close(lock);
      throw;
    }
  }
  if (lock >= 0) ::close(lock);
  return read_truth(dir);
}

}  // namespace podcast_fixture
