/*
 * Checks the gain that places a song under a speaker's voice, first as plain arithmetic and then
 * through the get_music_gain command. The command tests store a peaks artifact with a constant
 * voice level and register songs as rows in the asset table, so the expected gain can be worked
 * out by hand. Whatever can't be measured must give the default of -25 dB, while malformed
 * arguments must fail.
 */
#include "commands/music.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "config/artifacts.hpp"
#include "editor_support.hpp"
#include "pipeline/music.hpp"
#include "pipeline/peaks.hpp"

namespace {

using nlohmann::json;
namespace music = pipeline::music;

TEST(MusicRule, GainSitsTheSongBelowTheVoiceWithinBounds) {
  // The gain is voice minus bed minus song: -20 - 18 + 14 = -24. The result is held between -40
  // and 6, and a missing level on either side gives -25.
  EXPECT_EQ(music::gain_db(-20, -14, 18), -24);
  EXPECT_EQ(music::gain_db(-10, -40, 6), 6);     // +24 clamped
  EXPECT_EQ(music::gain_db(-60, -5, 18), -40);   // -73 clamped
  EXPECT_EQ(music::gain_db(std::nullopt, -5, 18), -25);
  EXPECT_EQ(music::gain_db(-20, std::nullopt, 18), -25);
  // Numbers are held between 6 and 40, blanks around them are dropped, and text that is no finite
  // number gives 18.
  const std::pair<const char*, double> beds[] = {{"3", 6}, {"50", 40}, {"loud", 18}, {" 12 ", 12}, {"", 18}, {"nan", 18}};
  for (const auto& [text, bed] : beds) EXPECT_EQ(music::bed_db_from(text), bed) << text;
  EXPECT_EQ(music::bed_db_from(std::nullopt), 18);
}

// A video whose voice sits at -20 dB for its first 10 s, and a song asset.
class MusicGain : public test_support::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ::unsetenv("BROLVEK_MUSIC_BED_DB");
    // 500 frames of 20 ms make the 10 s, all at -20 dB, so any range inside them averages to -20.
    pipeline::peaks::PeaksData data{std::vector<float>(500, 0.5f), std::vector<float>(500, -20.0f), 48000, 20};
    auto path = config::artifacts::video_artifact_path("v1", config::artifacts::ArtifactKind::Peaks);
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(pipeline::peaks::write_peaks(path, data));
  }
  void add_song(const std::string& id, const std::filesystem::path& path) {
    exec("INSERT INTO asset (id, kind, name, path) VALUES ('" + id + "', 'song', 'Song', '" + path.string() + "')");
  }
  double gain(const std::string& asset, json ranges) {
    return ok("get_music_gain", {{"videoId", "v1"}, {"assetId", asset}, {"ranges", ranges}}).get<double>();
  }
};

TEST_F(MusicGain, ASineAtAKnownLevelIsSetUnderTheVoice) {
  // lavfi's sine has the amplitude 1/8; raised by 0.8 to 0.1 its mean level is -23 dB.
  auto song = editor_test::media("sine-23.wav", {"-f", "lavfi", "-i", "sine=frequency=1000:duration=3", "-af", "volume=0.8"});
  add_song("s1", song);
  const double g = gain("s1", json::array({{{"start_ms", 0}, {"end_ms", 5000}}}));
  // -20 (voice) - 18 (bed) - (-23) = -15
  EXPECT_NEAR(g, -15.0, 0.5);
  ::setenv("BROLVEK_MUSIC_BED_DB", "10", 1);
  // The range is now an array instead of an object, and the bed is read again on each call: -20 -
  // 10 + 23 = -7.
  EXPECT_NEAR(gain("s1", json::array({json::array({0, 5000})})), -7.0, 0.5);
  ::unsetenv("BROLVEK_MUSIC_BED_DB");
}

TEST_F(MusicGain, MissingInputsGiveTheDefault) {
  auto song = editor_test::media("sine-23.wav", {"-f", "lavfi", "-i", "sine=frequency=1000:duration=3", "-af", "volume=0.8"});
  add_song("s1", song);
  add_song("gone", editor_test::media_dir() / "deleted.wav");
  const json speech = json::array({{{"start_ms", 0}, {"end_ms", 5000}}});
  EXPECT_EQ(gain("nope", speech), -25);
  EXPECT_EQ(gain("gone", speech), -25);
  EXPECT_EQ(gain("s1", json::array()), -25);
  EXPECT_EQ(gain("s1", json::array({{{"start_ms", 20000}, {"end_ms", 30000}}})), -25);  // after the audio
  // Video v2 has no peaks artifact, so the voice level is what's missing here.
  EXPECT_EQ(ok("get_music_gain", {{"videoId", "v2"}, {"assetId", "s1"}, {"ranges", speech}}), -25);
  // Ranges of the wrong type are a refused call, not a missing input, so no default is given.
  EXPECT_NE(call("get_music_gain", {{"videoId", "v1"}, {"assetId", "s1"}, {"ranges", "all"}}).status, 200);
}

TEST_F(MusicGain, ASongThatFailedToMeasureIsMeasuredAgain) {
  const auto path = editor_test::media_dir() / "late-song.wav";
  // A leftover from an earlier run would make the first measurement succeed.
  std::filesystem::remove(path);
  add_song("late", path);
  std::ofstream(path) << "not audio yet";
  const json speech = json::array({{{"start_ms", 0}, {"end_ms", 5000}}});
  EXPECT_EQ(gain("late", speech), -25);
  auto real = editor_test::media("late-song-src.wav", {"-f", "lavfi", "-i", "sine=frequency=1000:duration=3", "-af", "volume=0.8"});
  std::filesystem::copy_file(real, path, std::filesystem::copy_options::overwrite_existing);
  // The asset row and path are unchanged and only the contents differ, so a remembered failure
  // would still give -25 here.
  EXPECT_NEAR(gain("late", speech), -15.0, 0.5);
}

}  // namespace
