// active_speaker.json: its exact form, what a reader accepts, and the
// writer's refusal of numbers that would not read back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/artifacts.hpp"
#include "pipeline/active_speaker/records.hpp"
#include "support/analysis_fixture.hpp"
#include "support/wav_fixture.hpp"

namespace {

namespace as = pipeline::active_speaker;
using json::record::read;
using json::record::write;

TEST(SpeakerRecords, ExactJsonForm) {
  // The numbers here are sums of powers of two, which a float holds exactly, so the text has no
  // rounding digits.
  EXPECT_EQ(write(as::SpeakerScore{40, 0.5f}).value(), R"({"ts_ms":40,"speaking":0.5})");
  // A whole number is accepted for a float field but is written back with its decimal part.
  EXPECT_EQ(write(read<as::SpeakerScore>(R"({"ts_ms":40,"speaking":1})").value()).value(), R"({"ts_ms":40,"speaking":1.0})");
  // The mean is that of the two scores, (0.25 + 0.5) / 2 = 0.375. Comparing the whole text also
  // fixes the order of the fields.
  const as::SpeakerAnalysis a{"v", "LR-ASD", 25.0f, {{3, 7, {{0, 0.25f}, {40, 0.5f}}, 0.375f}}, {{0, 2000}}};
  const std::string text =
      R"({"video_id":"v","model":"LR-ASD","sample_fps":25.0,"tracks":[{"track_id":3,"person_id":7,)"
      R"("scores":[{"ts_ms":0,"speaking":0.25},{"ts_ms":40,"speaking":0.5}],"mean_score":0.375}],)"
      R"("covered":[{"start_ms":0,"end_ms":2000}]})";
  EXPECT_EQ(write(a).value(), text);
  EXPECT_EQ(read<as::SpeakerAnalysis>(text).value(), a);
  EXPECT_EQ(write(as::SpeakerTimelineEntry{1000, 4}).value(), R"({"start_ms":1000,"person_id":4})");
}

TEST(SpeakerRecords, ReaderRules) {
  // Without "covered" (object or array form): covers nothing, written back as [].
  auto bare = read<as::SpeakerAnalysis>(R"({"video_id":"v","model":"m","sample_fps":25,"tracks":[],"x":1})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->covered.empty());
  EXPECT_TRUE(write(*bare).value().ends_with(R"("covered":[]})"));
  // In array form the fields go by position, so only the last one, covered, is left out here.
  EXPECT_TRUE(read<as::SpeakerAnalysis>(R"(["v","m",25,[]])"));
  EXPECT_TRUE(read<as::SpeakerTrack>(R"({"track_id":1,"person_id":1,"scores":[],"mean_score":0})"));

  // Each text is read as a SpeakerScore. Only the start of the message is compared, so details
  // that follow it may differ.
  const struct {
    const char* text;
    const char* error_start;
  } failures[] = {
      {R"({"ts_ms":40,"speaking":null})", "invalid type: null"},
      {R"({"ts_ms":40,"ts_ms":41,"speaking":0.5})", "duplicate field `ts_ms`"},
      {R"({"ts_ms":40})", "missing field `speaking`"},
      {R"([40])", "invalid length 1, expected struct SpeakerScore with 2 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct SpeakerScore"},
  };
  for (const auto& f : failures) {
    auto r = read<as::SpeakerScore>(f.text);
    ASSERT_FALSE(r) << f.text;
    EXPECT_TRUE(r.error().text.starts_with(f.error_start)) << f.text << " -> " << r.error().text;
  }
  // Unlike covered, mean_score has no default, even for a track without scores.
  auto track = read<as::SpeakerTrack>(R"({"track_id":1,"person_id":1,"scores":[]})");
  ASSERT_FALSE(track);
  EXPECT_TRUE(track.error().text.starts_with("missing field `mean_score`")) << track.error().text;
}

TEST(SpeakerRecords, NonFiniteScoresFailTheirTrackAndWriteNothing) {
  analysis_fixture::work_dir();
  const std::string id = analysis_fixture::fresh_video_id();
  const std::vector<as::TimeRange> covered{{0, 1000}};
  // A valid file comes first, so that the refused writes below have something they could damage.
  ASSERT_TRUE(as::write_analysis(id, {{1, 1, {{0, 0.5f}}, 0.5f}}, covered));
  const auto before = config::artifacts::read_bytes(as::analysis_path(id)).value();

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Track 1 is valid and track 2 is not: one bad score refuses the whole analysis, and the message
  // gives its track and time.
  auto bad_score = as::write_analysis(id, {{1, 1, {{0, 0.5f}}, 0.5f}, {2, 1, {{40, nan}}, 0.0f}}, covered);
  ASSERT_FALSE(bad_score);
  EXPECT_EQ(bad_score.error(), error::active_speaker("face track 2 scored a value that is not a number at 40 ms"));
  // With no scores in the track, only the check of the mean can fail. Infinity is refused just as
  // NaN is.
  auto bad_mean = as::write_analysis(id, {{5, 1, {}, std::numeric_limits<float>::infinity()}}, covered);
  ASSERT_FALSE(bad_mean);
  EXPECT_EQ(bad_mean.error(), error::active_speaker("face track 5 has a mean score that is not a number"));
  // Equal bytes after both refusals show that the earlier file was neither replaced nor cut short.
  EXPECT_EQ(config::artifacts::read_bytes(as::analysis_path(id)).value(), before);
  EXPECT_EQ(as::read_analysis(id).value()->tracks.size(), 1u);
}

TEST(SpeakerRecords, AnUnreadableFileIsNamedOrRedone) {
  analysis_fixture::work_dir();
  const std::string id = analysis_fixture::fresh_video_id();
  // A file that does not exist is a success without a value, which keeps it apart from one that
  // cannot be read.
  EXPECT_FALSE(as::read_analysis(id).value().has_value());
  // Nothing has been written for this new id, so the directory is made before the file.
  std::filesystem::create_directories(as::analysis_path(id).parent_path());
  // The text is valid JSON, but null is no frame rate, so it fails when the record is read.
  test_support::write_file(as::analysis_path(id), R"({"video_id":"v","model":"m","sample_fps":null,"tracks":[]})");
  auto named = as::read_analysis(id);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().kind, error::ErrorKind::Json);
  // The message starts with the file's path, so the error alone tells which file is at fault.
  EXPECT_TRUE(named.error().text.starts_with(as::analysis_path(id).string() + ": ")) << named.error().text;
  // The same file gives a success without a value here, as if it did not exist, so a caller can
  // compute the analysis again.
  auto redone = as::read_analysis_or_redo(id);
  ASSERT_TRUE(redone);
  EXPECT_FALSE(redone->has_value());
}

}  // namespace
