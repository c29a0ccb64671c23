/*
 * Checks the waveform command, which cuts a time window out of a stored peaks artifact and pools
 * its frames into at most the requested number of columns, and the command that answers the cut
 * snap window. The fixture stores one minute of frames in a repeating pattern, so clamping shows
 * in the answered window and pooling shows in the values. Both fixtures go through the command
 * dispatcher; only the JSON form of a window is tested directly.
 */
#include "commands/peaks.hpp"

#include <gtest/gtest.h>

#include "config/artifacts.hpp"
#include "editor_support.hpp"
#include "pipeline/peaks.hpp"

namespace {

using nlohmann::json;

// A video with 3,000 frames of 20 ms (60 s); frame i peaks at (i % 5 + 1) / 8,
// so every group of five frames starting at a multiple of 5 has the maximum 5/8.
class Waveform : public test_support::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    pipeline::peaks::PeaksData data;
    data.sample_rate = 48000;
    data.hop_ms = 20;
    for (int i = 0; i < 3000; ++i) {
      // Eighths are exact in a float, so the expected maxima carry no rounding from the input.
      data.peaks.push_back(static_cast<float>(i % 5 + 1) / 8.0f);
      data.levels.push_back(-20.0f);
    }
    auto path = config::artifacts::video_artifact_path("v1", config::artifacts::ArtifactKind::Peaks);
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(pipeline::peaks::write_peaks(path, data));
  }

  // Takes the arguments by value and adds the video id, so the cases need to give only the width
  // and the ends.
  json window(json args) {
    args["videoId"] = "v1";
    return ok("get_waveform", args);
  }
};

TEST_F(Waveform, WindowsAreClampedToTheAudio) {
  // The start and end are the window after clamping, and values is both the number of peaks and
  // the answered width.
  struct Case {
    json args;
    std::int64_t start, end;
    std::size_t values;
  };
  // Widths are upper limits: 1000 to 2000 ms holds 50 frames, so asking for 200 columns gives 50.
  // The window from 10 to 30 ms touches the frames 0-20 and 20-40 and so gives 2.
  const Case cases[] = {
      {{{"width", 10000}}, 0, 60000, 3000},                                  // the whole audio
      {{{"width", 0}}, 0, 60000, 0},                                         // no columns
      {{{"width", 10}, {"startMs", -500}, {"endMs", 90000}}, 0, 60000, 10},  // both ends clamped
      {{{"width", 10}, {"startMs", 5000}, {"endMs", 4000}}, 5000, 5000, 0},  // inverted: empty at the start
      {{{"width", 10}, {"startMs", 70000}}, 60000, 60000, 0},                // past the end
      {{{"width", 200}, {"startMs", 1000}, {"endMs", 2000}}, 1000, 2000, 50},  // never stretched
      {{{"width", 10}, {"startMs", nullptr}, {"endMs", nullptr}}, 0, 60000, 10},
      {{{"width", 3}, {"startMs", 10}, {"endMs", 30}}, 10, 30, 2},           // partly covered frames count
  };
  for (const auto& c : cases) {
    auto w = window(c.args);
    EXPECT_EQ(w["start_ms"], c.start) << c.args.dump();
    EXPECT_EQ(w["end_ms"], c.end) << c.args.dump();
    EXPECT_EQ(w["peaks"].size(), c.values) << c.args.dump();
    EXPECT_EQ(w["width"], c.values) << c.args.dump();
  }
}

TEST_F(Waveform, ColumnsAreTheMaximaOfTheirFrames) {
  // 3000 frames in 600 columns are five frames each, aligned with the pattern, so each column
  // holds one 5/8.
  auto w = window({{"width", 600}, {"startMs", 0}, {"endMs", 60000}});
  ASSERT_EQ(w["peaks"].size(), 600u);
  for (const auto& v : w["peaks"]) EXPECT_NEAR(v.get<double>(), 5.0 / 8.0, 1e-4);
  // Unpooled frames come back in time order.
  auto raw = window({{"width", 5}, {"startMs", 0}, {"endMs", 100}});
  ASSERT_EQ(raw["peaks"].size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(raw["peaks"][i].get<double>(), (i + 1) / 8.0, 1e-4);
}

TEST_F(Waveform, MissingOrDamagedArtifactAndBadArguments) {
  EXPECT_EQ(failure("get_waveform", {{"videoId", "v2"}, {"width", 10}}),
            test_support::expected_message(error::not_found("no waveform artifact for video: v2")));
  auto path = config::artifacts::video_artifact_path("v3", config::artifacts::ArtifactKind::Peaks);
  std::filesystem::create_directories(path.parent_path());
  // A file that exists but is cut short gets its own error, distinct from the "no waveform" answer
  // for v2.
  ASSERT_TRUE(config::artifacts::write_bytes(path, "BRPK\x01"));
  EXPECT_EQ(failure("get_waveform", {{"videoId", "v3"}, {"width", 10}}),
            test_support::expected_message(error::peaks("invalid peaks artifact header")));
  // A negative, a fractional and a quoted width are all refused; none is rounded or converted.
  for (const json& width : {json(-1), json(1.5), json("9")}) {
    auto refused = call("get_waveform", {{"videoId", "v1"}, {"width", width}});
    EXPECT_NE(refused.status, 200);
    EXPECT_TRUE(refused.value.is_string()) << refused.body;
  }
}

TEST(WaveformJson, PeaksAreWrittenInTheirShortestForm) {
  commands::peaks::WaveformWindow w{3, 0, 60, {0.2f, 1.0f, 0.1f}};
  // The leading :: reaches the project's own json namespace, since plain json means nlohmann's
  // type here. Widened to double, 0.2f would print as 0.200000003 and so on, while 1.0 must keep
  // its fraction.
  EXPECT_EQ(::json::record::write(w).value(), R"({"width":3,"start_ms":0,"end_ms":60,"peaks":[0.2,1.0,0.1]})");
}

}  // namespace

namespace {

class CutSnapWindow : public test_support::CommandTest {
 protected:
  // The variable belongs to the whole process, so it's removed here to keep it from reaching later
  // tests, even when a check has failed.
  void TearDown() override {
    unsetenv("BROLVEK_CUT_SNAP_MS");
    CommandTest::TearDown();
  }
};

TEST_F(CutSnapWindow, AnswersTheWindowOfTheEnvironment) {
  unsetenv("BROLVEK_CUT_SNAP_MS");
  EXPECT_EQ(ok("get_cut_snap_window_ms", nlohmann::json::object()), 300);
  // The second answer shows that the environment is read on each call and that blanks and the line
  // break around the number are dropped.
  setenv("BROLVEK_CUT_SNAP_MS", " 450\n", 1);
  EXPECT_EQ(ok("get_cut_snap_window_ms", nlohmann::json::object()), 450);
}

}  // namespace
