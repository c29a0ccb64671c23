#pragma once
// One wide shot of two real faces over real recorded speech: the astronaut
// (python3-skimage) and Grace Hopper (python3-matplotlib), side by side at
// 1280 × 720, 25 frames per second, with the book clips of
// real_speech_fixture.hpp as the sound. The astronaut's mouth can be made to
// open in step with the recording (her jaw drops with the voice's loudness,
// the opening dark), or both faces stay still, as under a voice-over.
// Made in the caller's folder, so parallel runs never share a file.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/wav.hpp"
#include "support/analysis_fixture.hpp"
#include "support/real_speech_fixture.hpp"

namespace talking_faces {

namespace fs = std::filesystem;

inline constexpr int kWidth = 1280, kHeight = 720, kFps = 25;
inline constexpr int kSlotSide = 540;
inline constexpr int kLeftX = 60, kRightX = 680, kSlotY = 90;
// The astronaut's mouth in her 540-pixel slot (her picture cropped at
// (73, 0), 300 pixels, scaled by 1.8): centre, half width, jaw length.
inline constexpr int kMouthX = 270, kMouthY = 261, kMouthHalf = 48, kJaw = 60;
inline constexpr float kMaxDrop = 14.0f;  // pixels the jaw drops at the loudest

enum class Mouth { Still, AstronautLeft, AstronautRight };

struct Shot {
  fs::path video;
  real_speech::Recording speech;
  std::int64_t duration_ms = 0;
  float astronaut_cx = 0, hopper_cx = 0;  // face centres, fractions of the width
};

// The voice's loudness per video frame, 0 … 1 (1 at the 90th percentile of
// the voiced frames), smoothed over two frames.
inline std::vector<float> loudness(const fs::path& wav, std::size_t frames) {
  auto reader = platform::wav::Reader::open(wav);
  if (!reader) throw std::runtime_error("speech does not read");
  std::vector<float> rms(frames, 0.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (int i = 0; i < 16000 / kFps; ++i) {
      const auto s = reader->next_int();
      if (!s) break;
      sum += static_cast<double>(*s) * static_cast<double>(*s);
    }
    rms[f] = static_cast<float>(std::sqrt(sum / (16000.0 / kFps)));
  }
  auto voiced = rms;
  std::sort(voiced.begin(), voiced.end());
  const float ref = std::max(voiced[voiced.size() * 9 / 10], 1.0f);
  std::vector<float> out(frames, 0.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    const float now = std::min(rms[f] / ref, 1.0f), before = f > 0 ? std::min(rms[f - 1] / ref, 1.0f) : now;
    out[f] = 0.5f * (now + before);
  }
  return out;
}

// The still frame with the jaw below (mx, my) dropped by `drop` pixels:
// the lower lip and chin pushed down, the opening between the lips dark,
// fading out at the mouth's sides and towards the neck.
inline std::vector<std::uint8_t> open_mouth(const std::vector<std::uint8_t>& still, int mx, int my, float drop) {
  auto frame = still;
  auto at = [&](int x, int y, int c) { return static_cast<float>(still[(static_cast<std::size_t>(y) * kWidth + x) * 3 + c]); };
  for (int y = my; y < my + kJaw; ++y)
    for (int x = mx - kMouthHalf; x <= mx + kMouthHalf; ++x) {
      const int off = std::abs(x - mx);
      const float side = off <= 30 ? 1.0f : 0.5f * (1.0f + std::cos(3.14159265f * (off - 30) / (kMouthHalf - 30.0f)));
      const int below = y - my;
      const float along = below < 6 ? below / 6.0f : below < kJaw * 6 / 10 ? 1.0f : (kJaw - below) / (kJaw * 0.4f);
      const float shift = drop * side * std::clamp(along, 0.0f, 1.0f);
      const float sy = static_cast<float>(y) - shift;
      const int y0 = static_cast<int>(std::floor(sy));
      const float fy = sy - static_cast<float>(y0);
      for (int c = 0; c < 3; ++c) {
        float v = at(x, y0, c) + fy * (at(x, y0 + 1, c) - at(x, y0, c));
        if (static_cast<float>(below) < shift) {
          const float dark = c == 0 ? 60.0f : 25.0f;
          v += 0.85f * side * (dark - v);
        }
        frame[(static_cast<std::size_t>(y) * kWidth + x) * 3 + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
      }
    }
  return frame;
}

// The frames `frame(f)` gives (packed RGB, 1280 × 720) encoded over the
// first `duration_ms` of the speech, as "talking-faces.mp4" in `dir`.
template <class Frame>
fs::path encode(const fs::path& dir, const fs::path& wav, std::int64_t duration_ms, const Frame& frame) {
  const fs::path video = dir / "talking-faces.mp4";
  const std::string command = "/usr/bin/ffmpeg -v error -nostdin -y -f rawvideo -pix_fmt rgb24 -s " +
                              std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -r " + std::to_string(kFps) +
                              " -i - -i '" + wav.string() + "' -t " +
                              std::to_string(static_cast<double>(duration_ms) / 1000.0) +
                              " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest '" +
                              video.string() + "'";
  FILE* encoder = ::popen(command.c_str(), "w");
  if (!encoder) throw std::runtime_error("ffmpeg did not start");
  const auto frames = static_cast<std::size_t>(duration_ms * kFps / 1000);
  for (std::size_t f = 0; f < frames; ++f) {
    const auto& picture = frame(f);
    std::fwrite(picture.data(), 1, picture.size(), encoder);
  }
  if (::pclose(encoder) != 0) throw std::runtime_error("ffmpeg could not encode the talking faces");
  return video;
}

inline Shot make(const fs::path& dir, Mouth mouth, std::int64_t duration_ms) {
  fs::create_directories(dir);
  Shot shot;
  shot.speech = real_speech::make(dir / "speech");
  shot.duration_ms = duration_ms;
  const bool astronaut_left = mouth != Mouth::AstronautRight;
  const int astronaut_x = astronaut_left ? kLeftX : kRightX, hopper_x = astronaut_left ? kRightX : kLeftX;
  shot.astronaut_cx = static_cast<float>(astronaut_x + kMouthX) / kWidth;
  shot.hopper_cx = static_cast<float>(hopper_x + kSlotSide / 2) / kWidth;
  const auto still = analysis_fixture::composed_frame(
      {analysis_fixture::kPortrait, analysis_fixture::kGraceHopper},
      "[0]crop=300:300:73:0,scale=540:540[a];[1]crop=300:300:106:80,scale=540:540[g];[2][a]overlay=" +
          std::to_string(astronaut_x) + ":" + std::to_string(kSlotY) + "[s];[s][g]overlay=" + std::to_string(hopper_x) +
          ":" + std::to_string(kSlotY),
      kWidth, kHeight);

  const auto loud = loudness(shot.speech.wav, static_cast<std::size_t>(duration_ms * kFps / 1000));
  shot.video = encode(dir, shot.speech.wav, duration_ms, [&](std::size_t f) {
    return mouth == Mouth::Still ? still : open_mouth(still, astronaut_x + kMouthX, kSlotY + kMouthY, kMaxDrop * loud[f]);
  });
  return shot;
}

// The astronaut's and Grace Hopper's still portraits cut together as an
// edited conversation would be: 0-3 s a close-up of the astronaut, 3-6 s one
// of Grace Hopper, then the wide shot of both (astronaut left) to the end.
// Nobody's mouth moves: only the close-ups tell who owns which voice.
inline Shot make_cut_together(const fs::path& dir, std::int64_t duration_ms) {
  fs::create_directories(dir);
  Shot shot;
  shot.speech = real_speech::make(dir / "speech");
  shot.duration_ms = duration_ms;
  shot.astronaut_cx = static_cast<float>(kLeftX + kMouthX) / kWidth;
  shot.hopper_cx = static_cast<float>(kRightX + kSlotSide / 2) / kWidth;
  const std::vector<std::string> pictures = {analysis_fixture::kPortrait, analysis_fixture::kGraceHopper};
  const std::string astronaut = "[0]crop=300:300:73:0", hopper = "[1]crop=300:300:106:80";
  const auto wide = analysis_fixture::composed_frame(
      pictures,
      astronaut + ",scale=540:540[a];" + hopper + ",scale=540:540[g];[2][a]overlay=60:90[s];[s][g]overlay=680:90",
      kWidth, kHeight);
  const auto close_astronaut =
      analysis_fixture::composed_frame(pictures, astronaut + ",scale=720:720[a];[2][a]overlay=280:0", kWidth, kHeight);
  const auto close_hopper =
      analysis_fixture::composed_frame(pictures, hopper + ",scale=720:720[g];[2][g]overlay=280:0", kWidth, kHeight);
  shot.video = encode(dir, shot.speech.wav, duration_ms, [&](std::size_t f) {
    const auto ms = static_cast<std::int64_t>(f) * 1000 / kFps;
    return ms < 3000 ? close_astronaut : ms < 6000 ? close_hopper : wide;
  });
  return shot;
}

}  // namespace talking_faces
