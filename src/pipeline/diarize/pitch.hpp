#pragma once
// The pitch of 16 kHz speech, as the built-in stand-ins use it (the voice
// gender from the median pitch, the speaker embedding from voiced frames
// only): an autocorrelation tracker over 40 ms frames every 20 ms. A frame
// 10 dB below the span's loudest is a pause; a frame whose normalised
// correlation at some lag between 60 and 400 Hz stays below 0.6 is unvoiced.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace pipeline::diarize::pitch {

inline constexpr std::size_t kFrame = 640;  // 40 ms: two periods of the lowest pitch looked for
inline constexpr std::size_t kHop = 320;    // 20 ms

// A voiced frame: its first sample and its fundamental frequency (Hz).
struct VoicedFrame {
  std::size_t at = 0;
  float hz = 0.0f;
};

// The voiced frames in time order.
std::vector<VoicedFrame> voiced_frames(std::span<const float> samples);

// The median fundamental frequency (Hz) of the voiced frames, none when
// fewer than `min_voiced` frames are voiced.
std::optional<float> median_pitch(std::span<const float> samples, std::size_t min_voiced = 10);

}  // namespace pipeline::diarize::pitch
