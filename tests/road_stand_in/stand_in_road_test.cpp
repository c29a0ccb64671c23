// Get Clips end to end on a source that is transcoded for the preview (1080
// lines): the run reads the original in place of the preview, ends with its
// clips, and the preview is made in the background. The run is killed
// outright while the original stands in and cancelled while rendering;
// started again each time, it ends with whole clips, and the preview comes
// out whole at its own place, also after the kill took its maker down.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "road/road_support.hpp"

namespace {

using namespace road;

constexpr int kSecs = 70;

json full_hd_config(double from = 0) {
  return {{"range", {from, kSecs}},
          {"detection", {{"genre", "talk"}, {"clip_length", {5, 40}}, {"prompt", ""}}},
          {"captions", {{"enabled", true}}},
          {"layout", {{"ratio", "9:16"}, {"mode", "face"}, {"quality", "full_hd"}}},
          {"editing_style", {{"enabled", true}}},
          {"model", {{"provider", "openai"}, {"model", "openai-luna"}}}};
}

// Waits until the job's events show `stage` running; false when the job
// ended first or stood still.
bool wait_stage(const RoadApp& app, const std::string& job_id, const std::string& stage) {
  bool reached = false;
  poll_while_moving(
      [&] {
        for (const auto& p : app.events().payloads("pipeline://progress")) {
          if (p.value("job_id", "") != job_id) continue;
          if (p["status"] != "running") return true;
          if (p["stage"] == stage) return reached = true;
        }
        return false;
      },
      [&] { return app.motion(job_id); });
  return reached;
}

// How far the video's preview is: it moves while the preview is being made.
std::string preview_motion(const RoadApp& app, const std::string& video_id) {
  return app.call("get_video", {{"videoId", video_id}})["preview"].dump();
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir, ec)) out.push_back(f.path());
  return out;
}

// The application on its own data directory with one Full HD job of the
// talk, from `from` seconds on.
struct Started {
  explicit Started(const std::string& name, double from = 0) : app(name, model) {
    app.start();
    id = app.create_job(source, full_hd_config(from));
    video_id = app.job(id)["video_id"].get<std::string>();
  }
  // The run is cancelled once its source is prepared: the preview goes on in the background.
  void start_and_cancel_past_the_source() {
    app.call("start_pipeline", {{"jobId", id}});
    ASSERT_TRUE(wait_stage(app, id, "extract_audio")) << app.log();
    app.call("cancel_pipeline", {{"jobId", id}});
    app.wait_ended(id);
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
  // The preview is hurried: at idle priority, a busy machine may give it no
  // time at all before the run ends.
  app.call("start_pipeline", {{"jobId", id}});
  ASSERT_TRUE(test_support::EventStream::poll_until(
      [&] {
        app.call("hurry_preview", {{"videoId", video_id}});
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

  // The preview: made after all, whole, 720 lines, the video's row pointing at it
  // (hurried again: the restart put it back at idle priority).
  json video;
  ASSERT_TRUE(poll_while_moving(
      [&] {
        app.call("hurry_preview", {{"videoId", video_id}});
        video = app.call("get_video", {{"videoId", video_id}});
        return video["preview"].is_null();
      },
      [&] { return preview_motion(app, video_id); }))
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
  ASSERT_NO_FATAL_FAILURE(run.start_and_cancel_past_the_source());
  ASSERT_FALSE(app.call("get_video", {{"videoId", video_id}})["preview"].is_null());

  // The run lets its slot go just after its end is written: until then a delete is refused as busy.
  ASSERT_TRUE(test_support::EventStream::poll_until(
      [&] { return app.status_of("delete_video", {{"videoId", video_id}}) == 200; }, 20s));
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

// Whether any thread of the living process runs at idle priority (field 41
// of its stat, the scheduling policy, is 5: SCHED_IDLE). A tool that has
// ended but is not reaped yet keeps the policy it ran with: not counted.
bool has_idle_thread(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 41 && fields >> field; ++i) {
      if (i == 3 && (field == "Z" || field == "X")) return false;
      if (i == 41 && field == "5") return true;
    }
  }
  return false;
}

std::vector<pid_t> idle_children(const RoadApp& app) {
  std::vector<pid_t> idle;
  for (pid_t pid : app.children_left())
    if (has_idle_thread(pid)) idle.push_back(pid);
  return idle;
}

// A run of a cut stretch: while its preview is made the editor may play the
// original from the stretch's start, and once someone waits for the preview
// its tools leave idle priority, the running one included.
TEST(StandInRoad, APreviewWaitedForLeavesIdlePriority) {
  Started run("stand-in-hurry", 20);
  auto& app = run.app;
  const auto& [id, video_id] = std::tie(run.id, run.video_id);
  ASSERT_NO_FATAL_FAILURE(run.start_and_cancel_past_the_source());

  const auto video = app.call("get_video", {{"videoId", video_id}});
  ASSERT_FALSE(video["preview"].is_null()) << video.dump();
  EXPECT_TRUE(video["local_path"].is_null()) << video.dump();
  EXPECT_EQ(video["preview"]["original"], (json{{"path", run.source.string()}, {"offset_ms", 20'000}}));

  // The preview's tool at idle priority, beside nothing else now.
  ASSERT_TRUE(test_support::EventStream::poll_until([&] { return !idle_children(app).empty(); }, 60s))
      << app.call("get_video", {{"videoId", video_id}}).dump();
  const auto idle_before = idle_children(app);
  EXPECT_EQ(app.call("hurry_preview", {{"videoId", video_id}}), json(true));
  // A tool that is ending as the hurry comes may still be about for a moment
  // (its output closed, not yet collected); the running one is lifted at once.
  EXPECT_TRUE(test_support::EventStream::poll_until([&] { return idle_children(app).empty(); }, 1s))
      << "still idle: " << idle_children(app).front();

  // Every later tool of it runs at normal priority too, and the preview comes.
  bool made = false;
  std::optional<pid_t> idle_again;
  poll_while_moving(
      [&] {
        for (pid_t pid : idle_children(app))
          if (std::ranges::find(idle_before, pid) == idle_before.end()) idle_again = pid;
        made = app.call("get_video", {{"videoId", video_id}})["preview"].is_null();
        return made;
      },
      [&] { return preview_motion(app, video_id); });
  EXPECT_TRUE(made);
  EXPECT_FALSE(idle_again.has_value()) << "a later tool at idle priority: " << *idle_again;
  const auto done = app.call("get_video", {{"videoId", video_id}});
  EXPECT_TRUE(done["local_path"].is_string()) << done.dump();
  // Nothing is pending any more: nothing to hurry.
  EXPECT_EQ(app.call("hurry_preview", {{"videoId", video_id}}), json(false));
}

}  // namespace
