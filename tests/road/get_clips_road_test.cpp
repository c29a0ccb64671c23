// Get Clips end to end against the real executable: a 3-minute talk (two
// synthetic voices over a picture with a face) goes in through the bridge,
// every stage runs for real with the cloud model at a scripted loopback
// server, and captioned 1080 × 1920 clips come out. The same job, stopped in
// every stage (cancelled, or killed outright once in a middle stage and once
// while rendering) and started again each time, ends with the same clips.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "road_support.hpp"

namespace {

using namespace road;

// Captions in pure green (the picture has none in their band), following the
// face, from the Full HD source, with the editing step.
json road_config() {
  const json green_captions = {
      {"base",
       {{"font", "Anton"}, {"weight", 400}, {"uppercase", true}, {"color", "#00ff00"},
        {"outline", {{"width", 0.06}, {"color", "#000000"}}}}},
      {"active", {{"color", "#00ff00"}}}};
  return {{"range", {0, kSourceSecs}},
          {"detection", {{"genre", "talk"}, {"clip_length", {5, 40}}, {"prompt", ""}}},
          {"captions", {{"enabled", true}, {"style", green_captions}}},
          {"layout", {{"ratio", "9:16"}, {"mode", "face"}, {"quality", "full_hd"}}},
          {"editing_style", {{"enabled", true}}},
          {"model", {{"provider", "openai"}, {"model", "openai-luna"}}}};
}

std::vector<std::string> stage_ids(const RoadApp& app, const std::string& job_id) {
  std::vector<std::string> ids;
  for (const auto& s : app.call("get_pipeline_stages", {{"jobId", job_id}})) ids.push_back(s["id"]);
  return ids;
}

std::vector<json> progress_of(const RoadApp& app, const std::string& job_id) {
  std::vector<json> out;
  for (const auto& p : app.events().payloads("pipeline://progress"))
    if (p.value("job_id", "") == job_id) out.push_back(p);
  return out;
}

// The job's clips as the video's details list them, best first.
std::vector<json> clips_of(const RoadApp& app, const json& job) {
  const auto details = app.call("get_video_details", {{"videoId", job["video_id"]}});
  for (const auto& j : details.value("jobs", json::array()))
    if (j["job"]["id"] == job["id"]) return j["clips"].get<std::vector<json>>();
  return {};
}

// The length of a clip's plan: its segments of source time, joins snapped.
std::int64_t planned_ms(const json& plan) {
  std::int64_t total = 0;
  for (const auto& s : plan["segments"])
    total += s["src_end_ms"].get<std::int64_t>() - s["src_start_ms"].get<std::int64_t>();
  return total;
}

// Pure green pixels in the caption band (65 % to 95 % of the height) of the
// frame at `secs`.
int caption_green_pixels(const fs::path& clip, double secs) {
  auto run = clients::ffmpeg::run_captured(
      "/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-ss", fmt::format("{:.2f}", secs), "-i", clip.string(),
                          "-frames:v", "1", "-vf", "crop=iw:ih*0.3:0:ih*0.65", "-f", "rawvideo", "-pix_fmt", "rgb24",
                          "-"},
      60'000);
  if (!run || !run->success()) return -1;
  int green = 0;
  for (std::size_t i = 0; i + 2 < run->out.size(); i += 3) {
    const auto r = static_cast<unsigned char>(run->out[i]), g = static_cast<unsigned char>(run->out[i + 1]),
               b = static_cast<unsigned char>(run->out[i + 2]);
    green += g > 180 && r < 90 && b < 90;
  }
  return green;
}

// What a finished run leaves, without the ids that differ between runs.
struct Outcome {
  std::vector<json> clips;
  std::vector<std::string> plans;
  std::vector<double> rendered_secs;
};

Outcome outcome_of(const RoadApp& app, const json& job) {
  Outcome out;
  for (auto clip : clips_of(app, job)) {
    out.plans.push_back(app.call("get_clip_plan", {{"clipId", clip["id"]}}).dump());
    out.rendered_secs.push_back(clip["output_path"].is_string() ? probe(clip["output_path"].get<std::string>()).secs : 0);
    for (const char* id : {"id", "video_id", "job_id", "output_path"}) clip.erase(id);
    out.clips.push_back(clip);
  }
  return out;
}

std::string log_stage_times(const RoadApp& app, const std::string& job_id) {
  std::string line = "stage times (ms):";
  for (const auto& t : app.call("get_stage_timings", {{"jobId", job_id}}))
    line += fmt::format(" {} {}", t["stage"].get<std::string>(), t["duration_ms"].get<std::int64_t>());
  return line;
}

// The uninterrupted run starts with the suite and goes on by itself while the
// interrupted one is walked, so the two share the machine's time.
class GetClipsRoad : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = talk_video();
    model_ = std::make_unique<Model>();
    reference_ = std::make_unique<RoadApp>("reference", *model_);
    reference_->start();
    reference_id_ = reference_->create_job(source_, road_config());
    reference_->call("start_pipeline", {{"jobId", reference_id_}});
  }
  static void TearDownTestSuite() {
    reference_.reset();
    model_.reset();
  }

  static const json& reference_job() {
    static const json job = [] {
      auto row = reference_->wait_ended(reference_id_);
      std::cout << "uninterrupted run: " << log_stage_times(*reference_, reference_id_) << std::endl;
      return row;
    }();
    return job;
  }

  static inline fs::path source_;
  static inline std::unique_ptr<Model> model_;
  static inline std::unique_ptr<RoadApp> reference_;
  static inline std::string reference_id_;
};

// Waits for the event that `stage` of the job started, after the first `after`
// events; false when the job ended first or stood still.
bool wait_stage_start(const RoadApp& app, const std::string& job_id, const std::string& stage, std::size_t after) {
  bool started = false;
  poll_while_moving(
      [&] {
        const auto events = progress_of(app, job_id);
        for (std::size_t k = after; k < events.size(); ++k) {
          if (events[k]["status"] != "running") return true;  // ended without reaching it
          if (events[k]["stage"] == stage) return started = true;
        }
        return false;
      },
      [&] { return app.motion(job_id); });
  return started;
}

// Waits until the running stage reported progress of its own (strictly
// between its start and its end); false when the stage ended first or the
// job stood still.
bool wait_inside_stage(const RoadApp& app, const std::string& job_id, const std::string& stage, double start,
                       double end) {
  bool inside = false;
  poll_while_moving(
      [&] {
        const auto events = progress_of(app, job_id);
        for (const auto& e : events) {
          const double p = e["progress"];
          if (e["stage"] == stage && p > start && p < end) return inside = true;
        }
        return events.back()["stage"] != stage || events.back()["status"] != "running";
      },
      [&] { return app.motion(job_id); });
  return inside;
}

// Waits until a clip's file is being written (its part file is there); false
// when the render stage ended first or the job stood still.
bool wait_rendering(const RoadApp& app, const std::string& job_id, const std::string& video_id) {
  const auto dir = app.data_dir() / "clips" / video_id;
  bool writing = false;
  poll_while_moving(
      [&] {
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(dir, ec))
          if (f.path().string().ends_with(".part.mp4")) return writing = true;
        const auto last = progress_of(app, job_id).back();
        return last["stage"] != "render" || last["status"] != "running";
      },
      [&] { return app.motion(job_id); });
  return writing;
}

TEST_F(GetClipsRoad, StoppedInEveryStageItResumesToTheSameClips) {
  RoadApp app("interrupted", *model_);
  app.start();
  const auto id = app.create_job(source_, road_config());
  const auto video_id = app.job(id)["video_id"].get<std::string>();
  const auto stages = stage_ids(app, id);
  const auto n = static_cast<double>(stages.size());

  for (std::size_t i = 0; i < stages.size(); ++i) {
    const auto& stage = stages[i];
    SCOPED_TRACE("stopped in " + stage);
    const auto before = progress_of(app, id).size();
    app.call("start_pipeline", {{"jobId", id}});
    ASSERT_TRUE(wait_stage_start(app, id, stage, before)) << app.job(id).dump() << "\n" << app.log();

    if (stage == "faces" || stage == "render") {
      // Killed outright in the middle of the work; started again, the job waits paused.
      if (stage == "faces") {
        ASSERT_TRUE(wait_inside_stage(app, id, stage, double(i) / n, double(i + 1) / n));
      } else {
        ASSERT_TRUE(wait_rendering(app, id, video_id))
            << progress_of(app, id).back().dump() << "\n" << app.job(id).dump() << "\n" << app.log();
      }
      app.kill();
      EXPECT_TRUE(app.no_children_within(30s)) << "left running: " << app.children_left().size();
      app.start();
      EXPECT_EQ(app.job(id)["status"], "paused");
      continue;
    }
    app.call("cancel_pipeline", {{"jobId", id}});
    const auto row = app.wait_ended(id);
    // A cancel that lands after the last stage finds the job done.
    if (i + 1 == stages.size() && row["status"] == "completed") continue;
    EXPECT_EQ(row["status"], "cancelled") << row.dump();
    // The row is written just before the final event goes out.
    EXPECT_TRUE(test_support::EventStream::poll_until(
        [&] { return progress_of(app, id).back()["status"] == "cancelled"; }, 30s));
    EXPECT_TRUE(app.no_children_within(30s)) << "left running: " << app.children_left().size();
  }

  if (app.job(id)["status"] != "completed") {
    app.call("start_pipeline", {{"jobId", id}});
    const auto done = app.wait_ended(id);
    ASSERT_EQ(done["status"], "completed") << done.dump() << "\n" << app.log();
  }
  const auto& reference = reference_job();
  ASSERT_EQ(reference["status"], "completed") << reference.dump() << "\n" << reference_->log();
  const auto resumed = outcome_of(app, app.job(id));
  const auto uninterrupted = outcome_of(*reference_, reference);
  ASSERT_EQ(resumed.clips.size(), uninterrupted.clips.size());
  for (std::size_t k = 0; k < resumed.clips.size(); ++k) {
    EXPECT_EQ(resumed.clips[k], uninterrupted.clips[k]);
    EXPECT_EQ(resumed.plans[k], uninterrupted.plans[k]);
    EXPECT_NEAR(resumed.rendered_secs[k], uninterrupted.rendered_secs[k], 0.05);
  }
  // The moments were found once: the cancelled detection asked again, nothing else did.
  EXPECT_LE(model_->requests("brolvek-detect-" + id), 2u);
}

TEST_F(GetClipsRoad, ATalkBecomesCaptionedVerticalClips) {
  const auto& job = reference_job();
  const RoadApp& app = *reference_;
  const auto& id = reference_id_;
  ASSERT_EQ(job.value("status", ""), "completed") << job.dump() << "\n" << app.log();
  const auto video_id = job["video_id"].get<std::string>();
  const auto stages = stage_ids(app, id);
  ASSERT_EQ(stages, (std::vector<std::string>{"source_prep", "extract_audio", "peaks", "transcribe", "diarize",
                                              "detect", "edit", "score", "shots", "faces", "active_speaker",
                                              "fetch_master", "render", "cleanup"}));

  // Every stage started and ended, in order, and the run's last event says done.
  const auto events = progress_of(app, id);
  ASSERT_FALSE(events.empty());
  std::vector<std::string> order;
  for (const auto& e : events)
    if (order.empty() || order.back() != e["stage"]) order.push_back(e["stage"]);
  EXPECT_EQ(order, stages);
  const auto n = static_cast<double>(stages.size());
  for (std::size_t i = 0; i < stages.size(); ++i) {
    std::set<double> edges;
    for (const auto& e : events)
      if (e["stage"] == stages[i] && e["status"] == "running") edges.insert(e["progress"].get<double>());
    EXPECT_TRUE(edges.contains(double(i) / n) && edges.contains(double(i + 1) / n)) << stages[i];
  }
  EXPECT_EQ(events.back()["status"], "completed");
  EXPECT_EQ(events.back()["progress"], 1.0);

  // One timing row per stage, each of real work but the master's: the
  // source is no taller than its proxy, so the proxy is the master.
  std::map<std::string, std::string> timings;
  for (const auto& t : app.call("get_stage_timings", {{"jobId", id}})) timings[t["stage"]] = t["status"];
  ASSERT_EQ(timings.size(), stages.size());
  for (const auto& s : stages) EXPECT_EQ(timings[s], s == "fetch_master" ? "skipped" : "completed") << s;

  // A transcript, two voices told apart, a face followed through the talk.
  const auto transcript = app.call("get_transcript", {{"videoId", video_id}});
  ASSERT_GE(transcript["segments"].size(), 10u) << transcript.dump();
  const auto diarize = json::parse(test_support::read_file(app.artifact(video_id, "diarize.json")), nullptr, false);
  EXPECT_EQ(diarize["speakers"].size(), 2u) << diarize.dump();
  const auto faces = json::parse(test_support::read_file(app.artifact(video_id, "faces.json")), nullptr, false);
  ASSERT_FALSE(faces["tracks"].empty());
  std::size_t seen = 0;
  for (const auto& track : faces["tracks"]) seen = std::max(seen, track["observations"].size());
  EXPECT_GE(seen, 20u) << "the portrait is in every frame";

  // Two clips, best first, on real transcript times, edited to two ranges.
  const auto clips = clips_of(app, job);
  ASSERT_EQ(clips.size(), 2u) << job.dump();
  EXPECT_EQ(clips[0]["title"], "Moment 1");
  EXPECT_EQ(clips[1]["title"], "Moment 2");
  EXPECT_GT(clips[0]["score"].get<double>(), clips[1]["score"].get<double>());
  std::set<std::int64_t> bounds;
  for (const auto& s : transcript["segments"]) bounds.insert({s["start_ms"].get<std::int64_t>(), s["end_ms"].get<std::int64_t>()});
  for (const auto& clip : clips) {
    EXPECT_EQ(clip["status"], "rendered");
    EXPECT_EQ(clip["segments"].size(), 2u) << clip.dump();
    for (const auto& s : clip["segments"]) {
      EXPECT_TRUE(bounds.contains(s["start_ms"]) && bounds.contains(s["end_ms"])) << s.dump();
    }
    const fs::path file = clip["output_path"].get<std::string>();
    const auto p = probe(file);
    EXPECT_EQ(p.width, 1080);
    EXPECT_EQ(p.height, 1920);
    EXPECT_TRUE(p.audio);
    const auto plan = app.call("get_clip_plan", {{"clipId", clip["id"]}});
    EXPECT_NEAR(p.secs, double(planned_ms(plan)) / 1000.0, 0.15) << plan.dump();
    int green = 0;
    for (double at : {0.3, 0.5, 0.7}) green = std::max(green, caption_green_pixels(file, p.secs * at));
    EXPECT_GT(green, 300) << "no captions burned into " << file;
  }
  EXPECT_EQ(model_->requests("brolvek-detect-" + id), 1u);
  EXPECT_EQ(model_->requests("brolvek-edit-" + id), 2u);
  EXPECT_EQ(model_->requests("brolvek-score-" + id), 2u);
}

}  // namespace
