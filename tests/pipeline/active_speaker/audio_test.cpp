// Active-speaker audio features: MFCC rows, the two sources and the rows of a run of frames.
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/active_speaker/audio.hpp"
#include "support/analysis_fixture.hpp"
#include "support/wav_fixture.hpp"

namespace {

namespace audio = pipeline::active_speaker::audio;
using Windows = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Both terms scale with the amplitude, so two tones of equal length differ by a constant factor
// alone. The second term's phase, i * i % 101, jumps about and spreads energy beyond the first
// sine.
std::vector<float> tone(std::size_t n, float amplitude) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = amplitude * std::sin(0.2f * static_cast<float>(i)) + 0.3f * amplitude * std::sin(0.05f * static_cast<float>(i * i % 101));
  return out;
}

TEST(AsdAudio, MfccRowsAndSilence) {
  EXPECT_TRUE(audio::mfcc({}).empty());
  // One row is 13 values. Up to 400 samples fit the first frame; the 401st opens a second one,
  // giving 26 values.
  EXPECT_EQ(audio::mfcc(tone(400, 1000)).size(), 13u);
  EXPECT_EQ(audio::mfcc(tone(401, 1000)).size(), 26u);
  EXPECT_EQ(audio::mfcc(tone(16000, 1000)).size(), 13u * 99);  // 1 + ceil(15600 / 160)
  const auto silent = audio::mfcc(std::vector<float>(800, 0.0f));
  // Silence has zero energy, whose log would be minus infinity. The expected value, about -87.3,
  // is the log of the smallest normal float, used as a floor.
  EXPECT_NEAR(silent[0], std::log(1.17549435e-38f), 1e-3);
  // Equal filter logs of -87 cancel in the cosine sums, to single-precision error.
  for (std::size_t c = 1; c < 13; ++c) EXPECT_NEAR(silent[c], 0.0f, 5e-3) << c;
  // Louder sound raises the log energy by the log of the power ratio.
  const auto quiet = audio::mfcc(tone(400, 100)), loud = audio::mfcc(tone(400, 1000));
  // Ten times the amplitude is a hundred times the power, so coefficient 0 rises by log(100),
  // about 4.6.
  EXPECT_NEAR(loud[0] - quiet[0], std::log(100.0f), 1e-3);
}

// The rows as the definition has them, with a plain DFT in place of the fast
// transform: pre-emphasis, 512 samples a frame every 160, power over 512,
// 26 triangular mel filters, log, DCT-II of coefficients 1 to 12, lifter.
std::vector<float> plain_mfcc(const std::vector<float>& x) {
  // Adding 159 before the integer division rounds up: 401 samples give (1 + 159) / 160 = 1 frame
  // beyond the first. The 1600 samples used below give 1 + 1359 / 160 = 9 frames.
  const std::size_t frames = x.size() <= 400 ? 1 : 1 + (x.size() - 400 + 159) / 160;
  // The zeros after the sound let the last frame read its full 512 samples without running past
  // the end.
  std::vector<double> y(frames * 160 + 512, 0.0);
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = i == 0 ? x[0] : x[i] - 0.97 * x[i - 1];
  // 26 triangles need 28 edges, as filter i rises from edge i, peaks at edge i + 1 and ends at
  // edge i + 2. The edges lie evenly on the mel scale from 0 to 8000 Hz and are rounded down to
  // DFT bins.
  std::vector<std::size_t> edge(28);
  for (std::size_t m = 0; m < 28; ++m)
    edge[m] = static_cast<std::size_t>(std::floor((std::pow(10.0, m * 2840.0232 / 27.0 / 2595.0) - 1.0) * 700.0 * 513.0 / 16000.0));
  std::vector<float> rows;
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<double> power(257);
    for (std::size_t k = 0; k < 257; ++k) {
      double re = 0, im = 0;
      for (std::size_t j = 0; j < 512; ++j) {
        re += y[f * 160 + j] * std::cos(2 * M_PI * k * j / 512);
        im -= y[f * 160 + j] * std::sin(2 * M_PI * k * j / 512);
      }
      power[k] = (re * re + im * im) / 512;
    }
    double energy = 0;
    for (double p : power) energy += p;
    // The log of the whole frame's power takes the place of cosine coefficient 0, which is why the
    // loop over c starts at 1.
    rows.push_back(static_cast<float>(std::log(energy)));
    std::vector<double> logs(26);
    for (std::size_t i = 0; i < 26; ++i) {
      double sum = 0;
      // The rising side stops short of the peak bin and the falling side starts on it with weight
      // 1, so no bin counts twice. If two edges met, the loop would not run and nothing would be
      // divided by zero.
      for (std::size_t k = edge[i]; k < edge[i + 1]; ++k) sum += power[k] * (k - edge[i]) / double(edge[i + 1] - edge[i]);
      for (std::size_t k = edge[i + 1]; k < edge[i + 2]; ++k) sum += power[k] * (edge[i + 2] - k) / double(edge[i + 2] - edge[i + 1]);
      logs[i] = std::log(sum);
    }
    for (std::size_t c = 1; c <= 12; ++c) {
      double sum = 0;
      for (std::size_t i = 0; i < 26; ++i) sum += logs[i] * std::cos(M_PI * c * (2 * i + 1) / 52);
      // 2 / sqrt(52) equals sqrt(2 / 26), the orthonormal DCT scale for 26 inputs. The lifter
      // grows from about 2.6 at c = 1 to 12 at c = 11.
      rows.push_back(static_cast<float>(2 / std::sqrt(52.0) * sum * (1 + 11 * std::sin(M_PI * c / 22))));
    }
  }
  return rows;
}

TEST(AsdAudio, MfccRowsFollowTheirDefinition) {
  // Two tones and a chirp, so every filter and coefficient carries something.
  std::vector<float> sound(1600);
  for (std::size_t i = 0; i < sound.size(); ++i)
    sound[i] = static_cast<float>(3000 * std::sin(2 * M_PI * 440 * i / 16000) + 800 * std::sin(2 * M_PI * 3100 * i / 16000) +
                                  500 * std::sin(2 * M_PI * (200 + 2.0 * i) * i / 16000));
  const auto rows = audio::mfcc(sound), expected = plain_mfcc(sound);
  ASSERT_EQ(rows.size(), expected.size());
  // The tolerance is relative for large values and stays at 2e-3 for those near zero.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_NEAR(rows[i], expected[i], 2e-3 * (1 + std::fabs(expected[i]))) << i;
}

TEST(AsdAudio, WavFormatsGiveTheSameRows) {
  const auto dir = analysis_fixture::work_dir();
  std::vector<std::int16_t> mono;
  for (int i = 0; i < 3200; ++i) mono.push_back(static_cast<std::int16_t>(3000 * std::sin(0.1 * i)));
  std::vector<std::int16_t> stereo;
  std::vector<float> floats;
  // Both stereo channels carry the same sample, and dividing a 16-bit value by 32768 is exact in a
  // float. All three files therefore hold the same sound, and the rows can be compared for
  // equality.
  for (auto s : mono) {
    stereo.push_back(s);
    stereo.push_back(s);
    floats.push_back(static_cast<float>(s) / 32768.0f);
  }
  test_support::WavBytes a, b, c;
  a.sample_rate = b.sample_rate = c.sample_rate = 16000;
  b.channels = 2;
  a.pcm16(mono).write(dir / "mono.wav");
  b.pcm16(stereo).write(dir / "stereo.wav");
  c.float32(floats).write(dir / "float.wav");
  const auto rows = audio::features_from_wav(dir / "mono.wav").value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first_row, 0);
  EXPECT_EQ(rows[0].rows, audio::mfcc(std::vector<float>(mono.begin(), mono.end())));
  EXPECT_EQ(audio::features_from_wav(dir / "stereo.wav").value(), rows);
  EXPECT_EQ(audio::features_from_wav(dir / "float.wav").value(), rows);
  auto missing = audio::features_from_wav(dir / "none.wav");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("failed to open audio WAV: ")) << missing.error().text;
}

TEST(AsdAudio, ProxyAudioDecodedAroundTheRanges) {
  const auto video = analysis_fixture::video(
      "tone-6s.mp4", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=6", "-c:a", "aac"});
  auto features = audio::extract_features(video, {{2000, 3000}, {4600, 5000}}, 6000);
  ASSERT_TRUE(features) << error::display(features.error());
  ASSERT_EQ(features->size(), 1u);  // 1000-4000 and 3600-6000 merge
  // A row covers 10 ms, so a window from 1000 ms starts at row 100, and its 5 seconds make about
  // 500 rows. The margin of 3 leaves room for the frame overlap at the end and for the decoder.
  EXPECT_EQ((*features)[0].first_row, 100);
  EXPECT_NEAR(static_cast<double>((*features)[0].rows.size() / 13), 500.0, 3.0);
  auto apart = audio::extract_features(video, {{2000, 3000}, {5600, 6000}}, 0);
  ASSERT_TRUE(apart);
  ASSERT_EQ(apart->size(), 2u);
  // The windows now end at 4000 and start at 4600, so they stay apart, and 4600 ms is row 460.
  EXPECT_EQ((*apart)[1].first_row, 460);
  auto broken = audio::extract_features(analysis_fixture::work_dir() / "none.mp4", {{0, 1000}}, 0);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("ASD audio ffmpeg exited with ")) << broken.error().text;
}

TEST(AsdAudio, WindowsAndRows) {
  // The start is rounded down to a whole row, 1234 to 1230, and the length is counted from there:
  // 3000 - 1230 = 1770.
  EXPECT_EQ(audio::row_aligned_windows({{1234, 3000}}), (std::vector<audio::RowWindow>{{123, 1230, 1770}}));
  // Padding by 200 gives 800-1700 and 1700-2600, which join into one window. The cases after it
  // show that a start may go below zero, that a range ending before it starts is treated as ending
  // at its start (500 + 200 = 700), and that the output is sorted by time.
  EXPECT_EQ(audio::speech_windows({{1000, 1500}, {1900, 2400}}, 200, 300), (Windows{{800, 2600}}));
  EXPECT_EQ(audio::speech_windows({{0, 100}}, 200, 300), (Windows{{-200, 300}}));
  EXPECT_EQ(audio::speech_windows({{500, 400}}, 200, 300), (Windows{{300, 700}}));
  EXPECT_EQ(audio::speech_windows({{5000, 5100}, {0, 100}}, 200, 300), (Windows{{-200, 300}, {4800, 5300}}));
  EXPECT_TRUE(audio::speech_windows({}, 200, 300).empty());
  // Samples are little-endian signed 16-bit values left at integer scale; the odd seventh byte is
  // dropped.
  EXPECT_EQ(audio::pcm_samples(std::string("\x01\x00\xff\xff\x00\x80\x07", 7)), (std::vector<float>{1, -1, -32768}));

  // Two segments: rows 0-9 valued by row number, rows 20-29 likewise.
  audio::FeatureSet set(2);
  for (int seg = 0; seg < 2; ++seg) {
    set[seg].first_row = seg * 20;
    for (int r = 0; r < 10; ++r)
      for (int c = 0; c < 13; ++c) set[seg].rows.push_back(static_cast<float>(seg * 20 + r));
  }
  // Each video frame takes 4 rows of 13 values, 52 in all. The start rounds to the nearest row, so
  // 15 ms gives row 2 and 14 ms gives row 1.
  const auto first = audio::features_for_frames(set, 15, 1);  // 15 ms -> row 2
  ASSERT_EQ(first.size(), 52u);
  EXPECT_EQ(first[0], 2.0f);
  EXPECT_EQ(first[51], 5.0f);
  EXPECT_EQ(audio::features_for_frames(set, 14, 1)[0], 1.0f);
  // Index 13 opens row 9, the last one of the first segment; 26 opens row 10, which lies in the
  // gap before row 20, and 103 ends row 15.
  const auto past = audio::features_for_frames(set, 80, 2);  // rows 8..15: 8, 9, then zeros
  EXPECT_EQ(past[13], 9.0f);
  EXPECT_EQ(past[26], 0.0f);
  EXPECT_EQ(past[103], 0.0f);
  EXPECT_EQ(audio::features_for_frames(set, 210, 1)[0], 21.0f);
  EXPECT_EQ(audio::features_for_frames({}, 0, 3), std::vector<float>(156, 0.0f));
}

}  // namespace
