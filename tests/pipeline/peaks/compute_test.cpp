// Peak frames from WAV files of every encoding, the silences among them, and
// the peaks.json summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/peaks.hpp"
#include "support/temp_db.hpp"
#include "support/wav_fixture.hpp"

namespace {

namespace peaks = pipeline::peaks;
using test_support::WavBytes;

// Runs the peak computation on WAV bytes built in memory, by writing them to a temporary file
// first, and records the progress values passed to the callback.
class ComputePeaks : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  // Cleared at the start of each run, so it holds the progress of the latest one only.
  std::vector<double> reported;

  error::Result<peaks::PeaksData> compute(const std::string& bytes, std::uint32_t hop = 20) {
    const auto path = dir.path() / "a.wav";
    test_support::write_file(path, bytes);
    reported.clear();
    return peaks::compute_peaks(path, hop, [this](double f) { reported.push_back(f); });
  }
};

TEST_F(ComputePeaks, HeaderFailuresNameTheirCause) {
  WavBytes ok;
  ok.pcm16({1, 2});
  // The explicit length of 20 keeps the embedded zero bytes; without it the string would end at
  // the first one.
  const std::string data_first("RIFF\x10\0\0\0WAVEdata\0\0\0\0", 20);
  // The first 36 bytes are the 12-byte RIFF header and a 24-byte fmt chunk. The LIST chunk then
  // declares 32 bytes but only 3 follow, so skipping it runs past the end of the file.
  std::string skipped_short = ok.bytes().substr(0, 36) + std::string("LIST\x20\0\0\0abc", 11);
  const std::pair<std::string, std::string> cases[] = {
      {"RIFF\0\0\0\0WAV", "failed to read WAV header: failed to fill whole buffer"},
      {std::string("RIFX\0\0\0\0WAVE", 12), "failed to read WAV header: not a RIFF/WAVE file"},
      {data_first, "failed to read WAV header: data chunk before fmt"},
      {skipped_short, "failed to read WAV header: WAV truncated in header"},
      {ok.bytes().substr(0, 30), "failed to read WAV header: failed to fill whole buffer"},
  };
  for (const auto& [bytes, text] : cases) {
    auto r = compute(bytes);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, error::ErrorKind::Peaks);
    EXPECT_EQ(r.error().text, text);
    // A failed run must not report completion. The empty check comes first because back() needs at
    // least one element.
    EXPECT_TRUE(reported.empty() || reported.back() < 1.0);
  }
  // Calls the function directly, since the helper would create the file, and passes an empty
  // progress callback.
  auto missing = peaks::compute_peaks(dir.path() / "none.wav", 20, {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text, testing::StartsWith("failed to open WAV: "));
}

TEST_F(ComputePeaks, FramesFromHandComputedSamples) {
  // 48 kHz, hop 20: 960 sample frames per frame; 1000 give a full and a 40-frame one.
  std::vector<std::int16_t> samples(1000);
  // Alternating signs at half scale show that magnitude counts: 16384 / 32768 = 0.5. The last 40
  // samples sit at negative full scale, giving a peak of 1.0 and a level of 0 dB in the partial
  // frame.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i < 960 ? (i % 2 ? 16384 : -16384) : -32768;
  auto r = compute(WavBytes{}.pcm16(samples).bytes());
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->peaks.size(), 2u);
  EXPECT_FLOAT_EQ(r->peaks[0], 0.5f);
  EXPECT_NEAR(r->levels[0], -6.0206f, 1e-3);  // 20·log10(0.5)
  EXPECT_FLOAT_EQ(r->peaks[1], 1.0f);
  EXPECT_FLOAT_EQ(r->levels[1], 0.0f);
  EXPECT_EQ(r->sample_rate, 48000u);
  EXPECT_EQ(r->hop_ms, 20u);
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.back(), 1.0);
}

TEST_F(ComputePeaks, EncodingsAndChunkLayouts) {
  struct Case {
    const char* name;
    WavBytes wav;
    float peak, level;
  };
  WavBytes stereo;
  stereo.channels = 2;
  stereo.pcm16(std::vector<std::int16_t>(960 * 2, 0));
  // Overwrites the zeroed samples in little-endian order, 0x3fff on the left and 0xc001 on the
  // right. Each pair sums to zero, so the mix is silent and the level lands on the -100 floor.
  for (std::size_t i = 0; i < 960 * 2; i += 2) {
    stereo.body[2 * i] = char(0xff), stereo.body[2 * i + 1] = char(0x3f);  // left 16383
    stereo.body[2 * i + 2] = char(0x01), stereo.body[2 * i + 3] = char(0xc0);  // right -16383
  }
  WavBytes listed;
  listed.chunks_before_data = std::string("LIST\x03\0\0\0abc\0", 12);  // odd size, then its pad byte
  listed.pcm16(std::vector<std::int16_t>(960, -32768));
  WavBytes extended;
  // An 18-byte fmt chunk is two bytes longer than the plain PCM form, so the reader must honour
  // the declared size to find the data chunk.
  extended.fmt_size = 18;
  extended.pcm16(std::vector<std::int16_t>(960, -32768));
  WavBytes deep;
  deep.pcm24(std::vector<std::int32_t>(960, -8388608));
  WavBytes loud;
  // The peak is capped at 1.0 but the level is not: 20·log10(2) is about 6.02 dB.
  loud.float32(std::vector<float>(960, 2.0f));
  WavBytes silent;
  silent.pcm16(std::vector<std::int16_t>(960, 0));
  const Case cases[] = {
      {"opposite channels cancel", stereo, 0.0f, -100.0f},
      {"odd LIST chunk", listed, 1.0f, 0.0f},
      {"18-byte fmt", extended, 1.0f, 0.0f},
      {"24-bit through the reader", deep, 1.0f, 0.0f},
      {"float above full scale", loud, 1.0f, 6.0206f},
      {"digital silence", silent, 0.0f, -100.0f},
  };
  for (const auto& c : cases) {
    auto r = compute(c.wav.bytes());
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    // Exactly 960 sample frames fill one hop, so no empty second frame may follow.
    ASSERT_EQ(r->peaks.size(), 1u) << c.name;
    EXPECT_FLOAT_EQ(r->peaks[0], c.peak) << c.name;
    EXPECT_NEAR(r->levels[0], c.level, 1e-3) << c.name;
    EXPECT_EQ(reported.back(), 1.0) << c.name;
  }
}

TEST_F(ComputePeaks, DataShorterThanDeclaredEndsAtTheFileEnd) {
  WavBytes wav;
  wav.pcm16(std::vector<std::int16_t>(1921, 100));  // an odd byte count after the cut below
  // The header promises far more than the 3842 bytes present. Reading stops at the file end
  // without an error, and progress still finishes at 1.0.
  wav.declared_data = 1'000'000;
  auto r = compute(wav.bytes());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->peaks.size(), 3u);  // 960 + 960 + 1
  EXPECT_EQ(reported.back(), 1.0);
}

TEST(SilenceSpans, RunsBelowTheMedianLongEnough) {
  // Builds a loud, quiet, loud sequence from frame counts. At 20 ms per frame, 10 loud and 20
  // quiet frames put the silence from 200 to 600 ms, the end being where sound resumes. Half of
  // those 40 frames are quiet, so a median taking the lower middle value would be -60 and leave
  // nothing below it.
  auto levels = [](int before, int quiet, int after) {
    std::vector<float> out(before, -20.0f);
    out.insert(out.end(), quiet, -60.0f);
    out.insert(out.end(), after, -20.0f);
    return out;
  };
  struct Case {
    std::vector<float> levels;
    std::vector<peaks::SilenceSpan> spans;
  };
  const Case cases[] = {
      {levels(10, 20, 10), {{200, 600}}},
      {levels(10, 14, 10), {}},               // 280 ms is too short
      {levels(30, 20, 0), {{600, 1000}}},     // closed at the end of the file
      {std::vector<float>(40, -30.0f), {}},   // one level: no silence
      {{}, {}},
  };
  for (const auto& c : cases) {
    // The peaks are a constant filler of matching length; the cases differ only in their levels.
    peaks::PeaksData data{std::vector<float>(c.levels.size(), 0.1f), c.levels, 48000, 20};
    EXPECT_EQ(peaks::silence_spans(data), c.spans);
  }
}

TEST(PeaksSummaryJson, WrittenInOrderAndReadStrictly) {
  peaks::PeaksSummary summary{"v1", 48000, 20, 3001, 60020, {{200, 600}}};
  auto text = peaks::summary_to_json(summary);
  ASSERT_TRUE(text);
  // Comparing the whole string fixes the key order and the absence of whitespace, which a round
  // trip alone would not catch.
  EXPECT_EQ(*text, R"({"video_id":"v1","sample_rate":48000,"hop_ms":20,"frame_count":3001,"duration_ms":60020,)"
                   R"("silence_spans":[{"start_ms":200,"end_ms":600}]})");
  EXPECT_EQ(peaks::summary_from_json(*text).value(), summary);

  // An unknown key is ignored and an empty span list is accepted.
  auto empty = peaks::summary_from_json(
      R"({"video_id":"v","sample_rate":1,"hop_ms":20,"frame_count":0,"duration_ms":0,"silence_spans":[],"x":1})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->silence_spans.empty());
  // Leaving the list out is an error, unlike an empty one, so a file without spans must still
  // write the field.
  auto missing =
      peaks::summary_from_json(R"({"video_id":"v","sample_rate":1,"hop_ms":20,"frame_count":0,"duration_ms":0})");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text, testing::StartsWith("missing field `silence_spans`"));
}

}  // namespace
