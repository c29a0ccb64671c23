// Get Clips end to end on a source that is transcoded for the preview (1080
// lines): the run reads the original in place of the preview, ends with its
// clips, and the preview is made in the background. The run is killed
// outright while the original stands in and cancelled while rendering;
// started again each time, it ends with whole clips, and the preview comes
// out whole at its own place, also after the kill took its maker down.
#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "road/road_support.hpp"

namespace {

using namespace road;

constexpr int kSecs = 70;

json full_hd_config() {
  return {{"range", {0, kSecs}},
          {"detection", {{"genre", "talk"}, {"clip_length", {5, 40}}, {"prompt", ""}}},
          {"captions", {{"enabled", true}}},
          {"layout", {{"ratio", "9:16"}, {"mode", "face"}, {"quality", "full_hd"}}},
          {"editing_style", {{"enabled", true}}},
          {"model", {{"provider", "openai"}, {"model", "openai-luna"}}}};
}

// Waits until the job's events show `stage` running; false when the job ended first.
bool wait_stage(const RoadApp& app, const std::string& job_id, const std::string& stage) {
  bool reached = false;
  test_support::EventStream::poll_until(
      [&] {
        for (const auto& p : app.events().payloads("pipeline://progress")) {
          if (p.value("job_id", "") != job_id) continue;
          if (p["status"] != "running") return true;
          if (p["stage"] == stage) return reached = true;
        }
        return false;
      },
      300s);
  return reached;
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir, ec)) out.push_back(f.path());
  return out;
}

// The application on its own data directory with one Full HD job of the talk.
struct Started {
  explicit Started(const std::string& name) : app(name, model) {
    app.start();
    id = app.create_job(source, full_hd_config());
    video_id = app.job(id)["video_id"].get<std::string>();
  }
  fs::path source = talk_video(kSecs, 1080);
  Model model;
  RoadApp app;
  std::string id;
  std::string video_id;
};

TEST(StandInRoad, KilledAndCancelledWhileTheOriginalStandsInItEndsWithClipsAndAWholePreview) {
  Started run("stand-in");
  auto& app = run.app;
  const auto& [source, id, video_id] = std::tie(run.source, run.id, run.video_id);
  const auto proxy = app.data_dir() / "cache" / "proxies" / (video_id + ".mp4");
  const auto notes = app.data_dir() / "cache" / "previews";

  // Killed while the preview is being written: the stages so far read the original.
  app.call("start_pipeline", {{"jobId", id}});
  ASSERT_TRUE(test_support::EventStream::poll_until(
      [&] {
        for (const auto& f : files_in(notes))
          if (f.string().ends_with(".part.mp4")) return true;
        return false;
      },
      120s))
      << app.log();
  EXPECT_FALSE(app.call("get_video", {{"videoId", video_id}})["preview"].is_null());
  EXPECT_EQ(app.job(id)["status"], "running");
  app.kill();
  EXPECT_TRUE(app.no_children_within(30s)) << "left running: " << app.children_left().size();
  EXPECT_FALSE(fs::exists(proxy)) << "a preview renamed into place before it was whole";

  // Started again, the preview is taken up at once, the job waits paused.
  app.start();
  EXPECT_EQ(app.job(id)["status"], "paused");
  EXPECT_FALSE(app.call("get_video", {{"videoId", video_id}})["preview"].is_null());
  // The details page says the preview is coming rather than the file is gone.
  EXPECT_FALSE(app.call("get_video_details", {{"videoId", video_id}})["video"]["preview"].is_null());

  // Cancelled while rendering; the preview is the video's, not the run's, and goes on.
  app.call("start_pipeline", {{"jobId", id}});
  ASSERT_TRUE(wait_stage(app, id, "render")) << app.job(id).dump() << "\n" << app.log();
  app.call("cancel_pipeline", {{"jobId", id}});
  const auto cancelled = app.wait_ended(id);
  if (cancelled["status"] != "completed") {
    EXPECT_EQ(cancelled["status"], "cancelled") << cancelled.dump();
    app.call("start_pipeline", {{"jobId", id}});
  }
  const auto done = app.wait_ended(id);
  ASSERT_EQ(done["status"], "completed") << done.dump() << "\n" << app.log();

  // The clips: Full HD, as long as their plans, with sound.
  const auto details = app.call("get_video_details", {{"videoId", video_id}});
  std::vector<json> clips;
  for (const auto& j : details["jobs"])
    if (j["job"]["id"] == id) clips = j["clips"].get<std::vector<json>>();
  ASSERT_FALSE(clips.empty()) << details.dump();
  for (const auto& clip : clips) {
    ASSERT_TRUE(clip["output_path"].is_string()) << clip.dump();
    const auto p = probe(clip["output_path"].get<std::string>());
    EXPECT_EQ(p.width, 1080);
    EXPECT_EQ(p.height, 1920);
    EXPECT_TRUE(p.audio);
    const auto plan = app.call("get_clip_plan", {{"clipId", clip["id"]}});
    std::int64_t planned = 0;
    for (const auto& s : plan["segments"]) planned += s["src_end_ms"].get<std::int64_t>() - s["src_start_ms"].get<std::int64_t>();
    EXPECT_NEAR(p.secs, planned / 1000.0, 0.15) << clip.dump();
  }

  // The preview: made after all, whole, 720 lines, the video's row pointing at it.
  json video;
  ASSERT_TRUE(test_support::EventStream::poll_until(
      [&] {
        video = app.call("get_video", {{"videoId", video_id}});
        return video["preview"].is_null();
      },
      300s))
      << video.dump() << "\n" << app.log();
  EXPECT_EQ(video["local_path"], proxy.string());
  EXPECT_TRUE(app.call("get_video_details", {{"videoId", video_id}})["video"]["preview"].is_null());
  const auto made = probe(proxy);
  EXPECT_EQ(made.height, 720);
  EXPECT_EQ(made.width, 1280);
  EXPECT_TRUE(made.audio);
  EXPECT_NEAR(made.secs, probe(source).secs, 0.2);
  EXPECT_TRUE(files_in(notes).empty()) << "left in the notes: " << files_in(notes).front();

  // Deleting the video leaves nothing of its preview behind.
  app.call("delete_video", {{"videoId", video_id}});
  EXPECT_FALSE(fs::exists(proxy));
}

// A video deleted while its preview is being made: the maker stops and
// nothing of the preview is left or renamed into place later.
TEST(StandInRoad, DeletingTheVideoStopsItsPreview) {
  Started run("stand-in-delete");
  auto& app = run.app;
  const auto& [id, video_id] = std::tie(run.id, run.video_id);
  app.call("start_pipeline", {{"jobId", id}});
  ASSERT_TRUE(wait_stage(app, id, "extract_audio")) << app.log();
  app.call("cancel_pipeline", {{"jobId", id}});
  app.wait_ended(id);
  ASSERT_FALSE(app.call("get_video", {{"videoId", video_id}})["preview"].is_null());

  app.call("delete_video", {{"videoId", video_id}});
  EXPECT_TRUE(app.no_children_within(30s)) << "left running: " << app.children_left().size();
  const auto proxies = app.data_dir() / "cache" / "proxies";
  const auto notes = app.data_dir() / "cache" / "previews";
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(files_in(proxies).empty()) << files_in(proxies).front();
  EXPECT_TRUE(files_in(notes).empty()) << files_in(notes).front();
  // Nothing to take up at the next start either.
  app.stop();
  app.start();
  EXPECT_TRUE(app.no_children_within(10s));
}

}  // namespace
