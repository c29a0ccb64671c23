#include "pipeline/filmstrip.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "config/assets.hpp"
#include "editor_support.hpp"
#include "support/media_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::expected_message;

TEST(FilmstripInterval, RoundsUpTheLadder) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 1000},      {-5, 1000},     {1000, 1000},      {1001, 2000},      {3000, 4000},
      {7999, 8000},   {512000, 512000}, {512001, 1024000}, {5000000, 1024000}};
  for (const auto& [asked, used] : cases) EXPECT_EQ(pipeline::filmstrip::round_interval(asked), used) << asked;
}

// A 6-second preview of 320x240 for video "v1"; "v2" has no preview file.
class Filmstrips : public test_support::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    preview = editor_test::media("preview6.mp4", test_support::av_clip_args(320, 240, 25, 6.0));
    exec("INSERT INTO video (id, title, source_type, source_path, local_path) VALUES "
         "('v1', 'A', 'file', '/m/a.mp4', '" + preview.string() + "'), ('v2', 'B', 'file', '/m/b.mp4', NULL)");
  }
  json strip(std::int64_t interval, std::int64_t start, std::int64_t end) {
    return ok("get_filmstrip", {{"videoId", "v1"}, {"intervalMs", interval}, {"startMs", start}, {"endMs", end}});
  }
  static std::vector<std::int64_t> times(const json& s) {
    std::vector<std::int64_t> out;
    for (const auto& f : s["frames"]) out.push_back(f["t_ms"]);
    return out;
  }
  fs::path cache() const { return data_dir() / "cache" / "filmstrips" / "v1"; }
  // Everything in the cache folder that is not a cached still.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(cache()))
      if (!e.path().filename().string().starts_with("f_") || e.path().filename().string().find(".part") != std::string::npos)
        out.push_back(e.path().filename().string());
    return out;
  }
  // A stand-in ffmpeg in the assets tree, taken before the system's.
  void stand_in(const std::string& body) { editor_test::write_script(config::assets::bundled_tool_path("ffmpeg"), body); }
  void drop_stand_in() { fs::remove(config::assets::bundled_tool_path("ffmpeg")); }
  fs::path preview;
};

// The 6-second preview has one keyframe, at 0: every other still comes from
// the frame-by-frame run.
TEST_F(Filmstrips, WindowsWidenToWholeStepsAndStopAtTheEnd) {
  auto s = strip(1000, 1500, 3500);
  EXPECT_EQ(s["interval_ms"], 1000);
  EXPECT_EQ(s["height"], 90);
  EXPECT_EQ(times(s), (std::vector<std::int64_t>{1000, 2000, 3000, 4000}));
  EXPECT_EQ(fs::path(s["frames"][0]["path"].get<std::string>()), cache() / "f_1000_1.jpg");
  // Past the end of the 6-second video nothing is made, and that is no error.
  auto whole = strip(2000, 0, 20000);
  EXPECT_EQ(whole["interval_ms"], 2000);
  EXPECT_EQ(times(whole), (std::vector<std::int64_t>{0, 2000, 4000}));
  // Steps that begin after the video's end are not looked for.
  EXPECT_EQ(times(strip(8000, -10, -5)), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(times(strip(8000, 0, 16000)), (std::vector<std::int64_t>{0}));
  EXPECT_TRUE(strays().empty());
}

TEST_F(Filmstrips, CachedStillsAreServedWithoutRunningFfmpeg) {
  const auto first = strip(1000, 0, 3000);
  ASSERT_EQ(first["frames"].size(), 4u);
  const auto log = data_dir() / "ffmpeg-calls.log";
  stand_in("echo called >> '" + log.string() + "'\nexit 1\n");
  EXPECT_EQ(strip(1000, 0, 3000), first);
  EXPECT_FALSE(fs::exists(log));
  // Frames missing from the cache are asked for; a failed run leaves them out.
  EXPECT_EQ(times(strip(1000, 3000, 5000)), (std::vector<std::int64_t>{3000}));
  EXPECT_TRUE(fs::exists(log));
  drop_stand_in();
}

TEST_F(Filmstrips, HalfWrittenStillsAreNeverServed) {
  // A still cut short (no end-of-image marker) by a tool that says it succeeded,
  // and a whole one from a tool that failed: neither is kept. The stand-in
  // writes the first file of the run's pattern and logs it as showinfo does.
  const std::string first_still =
      "for out; do :; done\nout=$(printf \"$out\" 1)\n"
      "echo '[Parsed_showinfo_1 @ 0x1] n:   0 pts:      0 pts_time:0       duration:512' >&2\n";
  stand_in(first_still + "printf '\\377\\330\\377\\340 cut' > \"$out\"\nexit 0\n");
  EXPECT_EQ(strip(8000, 0, 0)["frames"], json::array());
  stand_in(first_still + "printf '\\377\\330\\377\\340\\377\\331' > \"$out\"\nexit 1\n");
  EXPECT_EQ(strip(8000, 0, 0)["frames"], json::array());
  drop_stand_in();
  EXPECT_TRUE(strays().empty());
  EXPECT_EQ(times(strip(8000, 0, 0)), (std::vector<std::int64_t>{0}));
}

// A preview with a keyframe every second (as proxies have them every half
// second) gets a whole strip from one ffmpeg run, and each still is the
// frame at the start of its own step, as a single seek there gives it.
TEST_F(Filmstrips, APreviewWithDenseKeyframesGetsItsStripInOneRun) {
  auto args = test_support::av_clip_args(320, 240, 25, 6.0);
  args.insert(args.end(), {"-g", "25"});
  const auto dense = editor_test::media("preview6-dense.mp4", args);
  exec("UPDATE video SET local_path = '" + dense.string() + "' WHERE id = 'v1'");
  const auto log = data_dir() / "ffmpeg-runs.log";
  stand_in("echo run >> '" + log.string() + "'\nexec /usr/bin/ffmpeg \"$@\"\n");
  auto s = strip(1000, 1000, 5000);
  drop_stand_in();
  EXPECT_EQ(times(s), (std::vector<std::int64_t>{1000, 2000, 3000, 4000, 5000}));
  std::ifstream runs(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(runs), {}), "run\n");
  auto bytes = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (int k : {1, 4}) {
    const auto single = data_dir() / ("single" + std::to_string(k) + ".jpg");
    test_support::run_fixture_tool("/usr/bin/ffmpeg",
                                   {"-v", "error", "-nostdin", "-y", "-ss", std::to_string(k), "-i", dense.string(),
                                    "-frames:v", "1", "-vf", "scale=-2:90", "-q:v", "5", single.string()},
                                   "single still");
    EXPECT_EQ(bytes(s["frames"][k - 1]["path"].get<std::string>()), bytes(single)) << k;
  }
  EXPECT_TRUE(strays().empty());
}

TEST_F(Filmstrips, TwoRequestsForTheSameFramesBothSucceed) {
  json a, b;
  std::thread other([&] { a = strip(1000, 0, 5000); });
  b = strip(1000, 0, 5000);
  other.join();
  EXPECT_EQ(times(a), (std::vector<std::int64_t>{0, 1000, 2000, 3000, 4000, 5000}));
  EXPECT_EQ(a, b);
  EXPECT_TRUE(strays().empty());
}

TEST_F(Filmstrips, RefusedRequests) {
  auto args = [](const char* video, std::int64_t start, std::int64_t end) {
    return json{{"videoId", video}, {"intervalMs", 1000}, {"startMs", start}, {"endMs", end}};
  };
  EXPECT_EQ(failure("get_filmstrip", args("v1", -5, -10)),
            expected_message(error::internal("filmstrip window inverted: -5..-10")));
  EXPECT_EQ(strip(1000, 0, 119000)["frames"].size(), 6u);  // 120 frames asked, 6 exist
  EXPECT_EQ(failure("get_filmstrip", args("v1", 0, 119001)),
            expected_message(error::internal("filmstrip request too large: 121 frames at 1000 ms")));
  EXPECT_EQ(failure("get_filmstrip", args("v2", 0, 1000)),
            expected_message(error::not_found("no preview file for video: v2")));
  EXPECT_EQ(failure("get_filmstrip", args("v9", 0, 1000)), expected_message(error::db({0, 0, true, "no rows"})));
  EXPECT_NE(call("get_filmstrip", {{"videoId", "v1"}, {"intervalMs", 1.5}, {"startMs", 0}, {"endMs", 0}}).status, 200);
}

}  // namespace
