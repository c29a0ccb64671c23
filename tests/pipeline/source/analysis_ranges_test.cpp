// Analysis windows of a job, the median voice level, and the peaks artifact
// they read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "config/artifacts.hpp"
#include "pipeline/peaks.hpp"
#include "pipeline/analysis_ranges.hpp"
#include "source_support.hpp"
#include "support/temp_db.hpp"

namespace {

namespace ranges = pipeline::analysis_ranges;
namespace fs = std::filesystem;
using Ranges = std::vector<domain::time_range::TimeRange>;

// Cases are run with a padding of 1000 ms and a joining gap of 500 ms. A bound of 0 means no upper
// limit, while the lower limit is 0 in either case. With a bound of 4500, the range 500 to 4000
// widens to -500 to 5000 and is cut to 0 to 4500; 6000 to 7000 would start at 5000, beyond the
// bound, and disappears.
TEST(PadAndMerge, WidensClampsSortsAndMerges) {
  struct Case {
    Ranges in;
    std::int64_t bound;
    Ranges out;
  };
  const Case cases[] = {
      {{{10000, 20000}, {20800, 30000}}, 0, {{9000, 31000}}},                   // 600 ms apart after padding: merged
      {{{10000, 20000}, {22600, 30000}}, 0, {{9000, 21000}, {21600, 31000}}},   // 600 ms apart: kept apart
      {{{500, 4000}}, 4500, {{0, 4500}}},
      {{{500, 4000}}, 0, {{0, 5000}}},                                          // no bound without a duration
      {{{6000, 7000}}, 4500, {}},                                               // past the end: dropped
      {{{30000, 40000}, {0, 1000}}, 0, {{0, 2000}, {29000, 41000}}},            // sorted by start
      {{{0, 10000}, {2000, 3000}}, 0, {{0, 11000}}},                            // the larger end wins
  };
  for (const auto& c : cases) EXPECT_EQ(ranges::pad_and_merge_ranges(c.in, 1000, 500, c.bound), c.out);
}

class AnalysisWindows : public test_support::DbTest {
 protected:
  // The base set-up comes first because the job row needs its database. The candidates path is
  // worked out but no file is made, so a test starts with neither clips nor candidates.
  void SetUp() override {
    DbTest::SetUp();
    source_test::work_dir();
    ids = source_test::add_video_job(db(), "file", "/v.mp4", 60);
    candidates = config::artifacts::job_dir(ids.video_id, ids.job_id) / "candidates.json";
  }

  source_test::VideoJob ids;
  fs::path candidates;

  // Opening the stream truncates the file, so repeated calls replace its content. The stream is a
  // temporary and closes at the end of the statement, which puts the text on disk before the next
  // read.
  void write_candidates(const std::string& json) {
    fs::create_directories(candidates.parent_path());
    std::ofstream(candidates) << json;
  }
};

TEST_F(AnalysisWindows, ClipsFirstThenCandidatesElseNone) {
  auto none = ranges::analysis_windows(db(), ids.video_id, ids.job_id, 60000);
  ASSERT_TRUE(none);
  // The outer result succeeded and the inner optional is empty: having no source of windows is an
  // answer, not an error.
  EXPECT_FALSE(*none);

  write_candidates(R"([{"start_ms":5000,"end_ms":8000,"title":"a","reason":"b"},
                       {"start_ms":1000,"end_ms":2000,"title":"c","reason":"d"}])");
  auto spans = ranges::candidate_ranges(ids.video_id, ids.job_id);
  ASSERT_TRUE(spans && *spans);
  // These are the raw spans in file order. Sorting and padding happen later, in analysis_windows.
  EXPECT_THAT(**spans, testing::ElementsAre(std::pair<std::int64_t, std::int64_t>{5000, 8000},
                                            std::pair<std::int64_t, std::int64_t>{1000, 2000}));
  auto from_candidates = ranges::analysis_windows(db(), ids.video_id, ids.job_id, 60000);
  ASSERT_TRUE(from_candidates && *from_candidates);
  // With 1000 ms of padding, 1000 to 2000 becomes 0 to 3000 and 5000 to 8000 becomes 4000 to 9000.
  // The 1000 ms left between them is too wide to join.
  EXPECT_EQ(**from_candidates, (Ranges{{0, 3000}, {4000, 9000}}));

  // The candidates file is still there, so the result shows that clips take precedence. The clip
  // widens to 39000 to 51000 and is cut at the duration passed, 50500.
  source_test::add_clips(db(), ids, {{40000, 50000}});
  auto from_clips = ranges::analysis_windows(db(), ids.video_id, ids.job_id, 50500);
  ASSERT_TRUE(from_clips && *from_clips);
  EXPECT_EQ(**from_clips, (Ranges{{39000, 50500}}));
}

TEST_F(AnalysisWindows, EmptyOrBrokenCandidates) {
  write_candidates("[]");
  auto empty = ranges::analysis_windows(db(), ids.video_id, ids.job_id, 0);
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());  // an answer, not "none"

  // A missing end, an object instead of a list, a fractional time and text that breaks off. A file
  // that exists but cannot be read this way must fail, not pass for a job without candidates.
  for (const char* bad : {"[{\"start_ms\":1}]", "{\"start_ms\":1,\"end_ms\":2}", "[{\"start_ms\":1.5,\"end_ms\":2}]",
                          "[{\"start_ms\":1,"}) {
    write_candidates(bad);
    auto failed = ranges::analysis_windows(db(), ids.video_id, ids.job_id, 0);
    ASSERT_FALSE(failed) << bad;
    EXPECT_EQ(failed.error().kind, error::ErrorKind::Json) << bad;
  }
}

// Level i covers the time from i times the hop to the next multiple, and a frame counts once a
// range touches it. With a hop of 20, 25 to 35 lies in frame 1 alone. An even count takes the
// upper middle value: frames 0 and 3 hold -30 and 0, which gives 0. With the hop taken as 1, the
// range 1 to 3 covers frames 1 and 2, giving -10.
TEST(MedianLevel, FramesTouchedByTheRanges) {
  const std::vector<float> levels{-30, -20, -10, 0};
  EXPECT_EQ(ranges::median_level(levels, 20, {{0, 80}}), -10.0);    // the upper middle of four
  EXPECT_EQ(ranges::median_level(levels, 20, {{25, 35}}), -20.0);   // one frame
  EXPECT_EQ(ranges::median_level(levels, 20, {{0, 10}, {70, 75}}), 0.0);  // frames 0 and 3: the upper one
  EXPECT_EQ(ranges::median_level(levels, 20, {{100, 200}}), std::nullopt);  // past the end
  EXPECT_EQ(ranges::median_level(levels, 0, {{1, 3}}), -10.0);      // a hop of 0 counts as 1
  EXPECT_EQ(ranges::median_level({}, 20, {{0, 100}}), std::nullopt);
}

TEST(MedianLevel, FromThePeaksArtifact) {
  source_test::work_dir();
  const std::string video = "speech-level";
  auto path = config::artifacts::video_artifact_path(video, config::artifacts::ArtifactKind::Peaks);
  EXPECT_EQ(ranges::median_speech_level(video, {{0, 100}}), std::nullopt);  // no artifact
  fs::create_directories(path.parent_path());
  // Three frames of 20 ms fill the range 0 to 60 used below, so the middle level is -12.345, which
  // the file keeps to two decimals.
  ASSERT_TRUE(pipeline::peaks::write_peaks(path, {{0.1f, 0.2f, 0.3f}, {-40, -12.345f, -3}, 48000, 20}));
  auto level = ranges::median_speech_level(video, {{0, 60}});
  ASSERT_TRUE(level);
  EXPECT_NEAR(*level, -12.35, 1e-4);
  // A damaged artifact gives the same empty answer as a missing one, so callers of the median need
  // no error path for it.
  std::ofstream(path, std::ios::trunc) << "BRPK broken";
  EXPECT_EQ(ranges::median_speech_level(video, {{0, 60}}), std::nullopt);
}

TEST(PeaksArtifact, QuantisedRoundTrip) {
  auto path = source_test::work_dir() / "round.bin";
  ASSERT_TRUE(pipeline::peaks::write_peaks(path, {{0.5f, 1.2f, -0.1f}, {-12.345f, 3.0f, -400.0f}, 48000, 20}));
  // The header takes 18 bytes: four of magic, two of version and three fields of four. Each frame
  // adds two bytes for its peak and two for its level.
  EXPECT_EQ(fs::file_size(path), 18u + 4 * 3);
  auto read = pipeline::peaks::read_peaks(path);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->sample_rate, 48000u);
  EXPECT_EQ(read->hop_ms, 20u);
  // Peaks are clamped to 0 to 1 and stored in 16 bits: 0.5 times 65535 is 32767.5, rounded to
  // 32768. That is why the value read back is slightly above one half.
  EXPECT_FLOAT_EQ(read->peaks[0], static_cast<float>(32768 / 65535.0));
  EXPECT_FLOAT_EQ(read->peaks[1], 1.0f);
  EXPECT_FLOAT_EQ(read->peaks[2], 0.0f);
  // Levels are kept in hundredths and clamped to -327 to 0, so 3 comes back as 0 and -400 as -327.
  EXPECT_FLOAT_EQ(read->levels[0], -12.35f);
  EXPECT_FLOAT_EQ(read->levels[1], 0.0f);
  EXPECT_FLOAT_EQ(read->levels[2], -327.0f);
}

TEST(PeaksArtifact, RefusesBadFiles) {
  auto write = [](const std::string& name, std::string bytes) {
    auto path = source_test::work_dir() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  // magic, version, sample rate, hop, count
  auto header = [](std::uint16_t version, std::uint32_t count) {
    std::string h = "BRPK";
    // Numbers are put together byte by byte, lowest first, so the test file is the same whatever
    // the byte order of the machine.
    h += static_cast<char>(version & 0xff);
    h += static_cast<char>(version >> 8);
    for (std::uint32_t v : {48000u, 20u, count})
      for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff);
    return h;
  };
  auto text_of = [](const fs::path& p) {
    auto r = pipeline::peaks::read_peaks(p);
    return r ? std::string("ok") : r.error().text;
  };
  // One byte short of the 18-byte header.
  EXPECT_EQ(text_of(write("p17.bin", header(1, 0).substr(0, 17))), "invalid peaks artifact header");
  EXPECT_EQ(text_of(write("bad-magic.bin", "XRPK" + header(1, 0).substr(4))), "invalid peaks artifact header");
  EXPECT_EQ(text_of(write("v2.bin", header(2, 10))), "unsupported peaks artifact version 2");
  // Ten frames need 40 bytes after the header. With 39 the file is refused, while the 42 in the
  // next case show that spare bytes at the end are accepted.
  EXPECT_EQ(text_of(write("short.bin", header(1, 10) + std::string(39, '\0'))), "truncated peaks artifact");
  EXPECT_EQ(text_of(write("full.bin", header(1, 10) + std::string(42, '\0'))), "ok");
  EXPECT_EQ(text_of(write("empty.bin", header(1, 0))), "ok");
  auto missing = pipeline::peaks::read_peaks(source_test::work_dir() / "none.bin");
  ASSERT_FALSE(missing);
  // A file that cannot be opened is an Io error, distinct from the texts for bad content above.
  EXPECT_EQ(missing.error().kind, error::ErrorKind::Io);
}

}  // namespace
