// Exporting an edited clip through the dispatcher: plan checks, the busy
// rules, a real render from the proxy with its progress events, cancelling,
// and the percent throttle.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <fstream>
#include <thread>

#include "clients/ffmpeg_probe.hpp"
#include "commands/export/export.hpp"
#include "config/cancel.hpp"
#include "editor_support.hpp"
#include "i18n/msg.hpp"
#include "platform/shell/events.hpp"
#include "pipeline/files.hpp"
#include "support/ending_operation.hpp"
#include "support/full_disk.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_db.hpp"

namespace {

namespace fs = std::filesystem;

// Builds the smallest plan the tests use: one 9:16 segment cut from `start` to `end` in the
// source, with `windows` copies of a full-frame window. The default 0 to 1500 ms matches the clip
// row SetUp inserts and fits inside the 2 s proxy, so tests take this valid plan and break one
// thing in it.
nlohmann::json plan_json(std::int64_t start = 0, std::int64_t end = 1500, std::size_t windows = 1) {
  nlohmann::json window = {{"frame", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}},
                           {"facecam", false},
                           {"contain", false},
                           {"src", {{"cx", 0.5}, {"cy", 0.5}, {"zoom", 1}, {"aspect", nullptr}}},
                           {"keys", nullptr},
                           {"broll", nullptr}};
  // Made an array outright: with `windows` at 0 the loop never runs, and a default json would go
  // out as null instead of [].
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < windows; ++i) list.push_back(window);
  return {{"ratio", "9:16"},
          {"segments", {{{"src_start_ms", start}, {"src_end_ms", end}, {"windows", list}}}},
          {"color_fx", nlohmann::json::array()},
          {"texts", nlohmann::json::array()},
          {"caption", nullptr},
          {"censor", nullptr},
          {"music", nlohmann::json::array()},
          {"voice_volume", nlohmann::json::array()},
          {"watermarks", nlohmann::json::array()}};
}

// Gives each test a video, a finished job and one clip in the database, plus an output path whose
// folder exists. A 200 from export_clip only says the render has started, so a test that starts
// one waits for the running flag to clear before it looks at the output or ends.
class ExportCommand : public test_support::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    proxy = editor_test::media("export-proxy.mp4", test_support::av_clip_args(640, 360, 25, 2));
    // Source and preview are the same 640x360 file, so there is no larger picture to render from;
    // the Full HD test points both columns at a 1080p file instead.
    exec("INSERT INTO video (id, title, source_type, source_path, local_path) VALUES ('v1', 'Talk', 'file', '" +
         proxy.string() + "', '" + proxy.string() + "');"
         "INSERT INTO job (id, video_id, kind, pipeline_config, status) VALUES ('j1', 'v1', 'get-clips', '" +
         std::string(test_support::kPipelineConfigJson) + "', 'completed');"
         "INSERT INTO clip (id, video_id, job_id, title, description, score, segments) VALUES "
         "('c1', 'v1', 'j1', 'Hook', '', 0.9, '[{\"start_ms\":0,\"end_ms\":1500}]');");
    out = data_dir() / "exports" / "talk.mp4";
    fs::create_directories(out.parent_path());
  }

  // The export's events after event `after`, waited for until the final one (generous deadline).
  std::vector<nlohmann::json> events_until_final(std::uint64_t after = 0) {
    std::vector<nlohmann::json> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : platform::shell::events::wait_since(app.events, after, std::chrono::milliseconds(500))) {
        after = e.id;
        auto parsed = nlohmann::json::parse(e.data);
        if (parsed["event"] != "export://progress") continue;
        got.push_back(parsed["payload"]);
        // Whatever is not `running` ends the wait: completed, cancelled and failed alike. The
        // final event is therefore the last element, which is what callers read with back().
        if (parsed["payload"]["status"] != "running") return got;
      }
    }
    ADD_FAILURE() << "no final export event";
    return got;
  }

  // Both released: a new export could start.
  void wait_released() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The final event does not by itself show that the flag is clear, so the flag is polled every
    // 20 ms for up to 30 s.
    while (app::is_set(app.export_state.running) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(app::is_set(app.export_state.running));
  }

  fs::path proxy;
  fs::path out;
};

TEST_F(ExportCommand, PlanChecksLeaveTheFlagAndSlotFree) {
  auto two = plan_json();
  // The added segment has an empty window list and the first is cut to 0..0, so the plan is wrong
  // twice and the answer shows which fault is met first.
  two["segments"].push_back(plan_json(0, 1000, 0)["segments"][0]);
  two["segments"][0]["src_end_ms"] = 0;  // the first failing segment decides
  auto with = [](const char* list, nlohmann::json entry) {
    auto p = plan_json();
    p[list].push_back(std::move(entry));
    return p;
  };
  auto field = [](const char* key, const char* name) {
    return i18n::with(i18n::msg(key), "field", std::string(name));
  };
  // Some rows sit close to the limits: 1000 to 2600 ms runs past the 2000 ms proxy, and the colour
  // effect ends at 1501, one millisecond after the 1500 ms timeline. The watermark names a file
  // that does exist, so being on disk is not enough to be known media. Seven windows in a segment
  // are refused with the noWindows message.
  struct Case {
    nlohmann::json plan;
    i18n::Msg msg;
  } cases[] = {{[] { auto p = plan_json(); p["segments"] = nlohmann::json::array(); return p; }(), i18n::msg("error.export.noSegments")},
               {two, i18n::msg("error.export.zeroDuration")},
               {plan_json(0, 1000, 7), i18n::msg("error.export.noWindows")},
               // The proxy is 2 s long.
               {plan_json(1000, 2600), i18n::msg("error.export.outsideVideo")},
               {with("music", {{"asset_id", "no-such-song"}, {"tl_start_ms", 0}, {"tl_end_ms", 1500}, {"song_offset_ms", 0}}),
                i18n::msg("error.export.unknownMedia")},
               {with("watermarks", {{"path", proxy.string()}, {"tl_start_ms", 0}, {"tl_end_ms", 1500}, {"x", 0.5},
                                    {"y", 0.5}, {"size", 10}, {"opacity", 100}}),
                i18n::msg("error.export.unknownMedia")},
               {with("color_fx", {{"tl_start_ms", 0}, {"tl_end_ms", 1501}, {"effect", "bw"}}),
                field("error.export.invalidPlan", "color_fx[0].tl_end_ms")}};
  for (const auto& c : cases) {
    auto reply = call("export_clip", {{"clipId", "c1"}, {"outputPath", out.string()}, {"plan", c.plan}, {"quality", nullptr}});
    EXPECT_NE(reply.status, 200);
    EXPECT_NE(reply.body.find(test_support::expected_message(error::invalid_input(c.msg))), std::string::npos) << reply.body;
    // Checked in every round: a flag left set would make the next call answer busy and hide its
    // own plan error.
    EXPECT_FALSE(app::is_set(app.export_state.running));
  }
  // A number beyond a double's range never reaches the plan: the call is refused as it is read.
  auto body = nlohmann::json{{"clipId", "c1"}, {"outputPath", out.string()},
                             {"plan", with("voice_volume", {{"t_ms", 0}, {"db", -7.25}})}}.dump();
  // A double cannot hold -1e400, so the number is put into the text after dump() and the text goes
  // straight to the bridge. -7.25 serves as the marker because it prints exactly as written, in
  // five characters.
  body.replace(body.find("-7.25"), 5, "-1e400");
  auto huge = start::bridge::handle(app, registry, "export_clip", body);
  EXPECT_NE(huge.status, 200);
  EXPECT_NE(huge.body.find("number overflow"), std::string::npos) << huge.body;
  EXPECT_FALSE(app::is_set(app.export_state.running));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(failure("export_clip", {{"clipId", "nope"}, {"outputPath", out.string()}, {"plan", plan_json()}}),
            test_support::expected_message(error::not_found("Clip not found: nope")));
  // begin() takes the cancel slot, which is not reached through `app` but shared by the process.
  // It is given back at once, or later tests in the same run would find it held.
  EXPECT_TRUE(config::cancel::begin("another"));  // the slot is free again
  config::cancel::clear_if_current("another");
}

TEST_F(ExportCommand, BusyRules) {
  ASSERT_TRUE(app::claim(app.export_state.running));
  // The plan is also zero length, which would be refused by itself; busy as the answer shows that
  // the flag is looked at before the plan.
  auto busy = call("export_clip", {{"clipId", "c1"}, {"outputPath", out.string()}, {"plan", plan_json(0, 0)}});
  EXPECT_NE(busy.body.find(test_support::expected_message(error::busy(i18n::msg("error.busy.export")))), std::string::npos)
      << busy.body;
  app::clear(app.export_state.running);

  ASSERT_TRUE(config::cancel::begin("job-1"));
  auto other = call("export_clip", {{"clipId", "c1"}, {"outputPath", out.string()}, {"plan", plan_json()}});
  EXPECT_NE(other.body.find(test_support::expected_message(error::busy(i18n::msg("error.busy.anotherJob")))), std::string::npos)
      << other.body;
  // Refused because of the slot, the call must not keep the running flag, or no export could start
  // afterwards.
  EXPECT_FALSE(app::is_set(app.export_state.running));
  config::cancel::clear_if_current("job-1");
}

// Export pressed as a cancelled run, or the cancelled export before it,
// writes its end: it waits for the slot and then renders.
TEST_F(ExportCommand, AStartAsAnotherOperationEndsWaitsForIt) {
  // The two ways the slot is held here: a job takes the slot alone, so no flag is given, while an
  // earlier export takes it as `export:` plus its clip id and holds the running flag as well.
  const std::pair<std::string, const app::RunningFlag*> holders[] = {{"job-1", nullptr},
                                                                     {"export:c0", &app.export_state.running}};
  for (const auto& [key, flag] : holders) {
    SCOPED_TRACE(key);
    // Clears the first round's output, otherwise the exists() check of the second round would pass
    // on the old file.
    fs::remove(out);
    auto reply = test_support::start_as_an_operation_ends(key, flag, [&] {
      return call("export_clip", {{"clipId", "c1"}, {"outputPath", out.string()}, {"plan", plan_json()}});
    });
    ASSERT_EQ(reply.status, 200) << reply.body;
    wait_released();
    EXPECT_TRUE(fs::exists(out));
  }
}

TEST_F(ExportCommand, RendersFromTheProxyAndReportsHd) {
  std::ofstream(out) << "older export";
  auto reply = call("export_clip", {{"clipId", "c1"}, {"outputPath", out.string()}, {"plan", plan_json()},
                                    {"quality", "FULL_HD"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto events = events_until_final();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["stage"], "preparing");
  EXPECT_EQ(events.back()["status"], "completed") << events.back().dump();
  EXPECT_EQ(events.back()["quality"], "hd");
  // nlohmann::json keeps its keys sorted, so this holds while no key of the payload sorts before
  // clip_id; 11 is the length of that opening text.
  EXPECT_EQ(events.back().dump().substr(0, 11), "{\"clip_id\":");
  for (const auto& e : events) EXPECT_NE(e["stage"], "fetching");
  wait_released();
  auto info = clients::ffmpeg::probe_info(out.string());
  ASSERT_TRUE(info);
  // The frame is 1080x1920 even though the source is 640x360, so `hd` in the final event does not
  // mean a smaller picture.
  EXPECT_EQ(info->width, 1080u);
  EXPECT_EQ(info->height, 1920u);
  EXPECT_NEAR(info->duration_secs, 1.5, 0.15);
  EXPECT_FALSE(fs::exists(out.parent_path() / "talk.part.mp4"));
  EXPECT_FALSE(fs::exists(data_dir() / "cache" / "export" / "c1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM clip WHERE id = 'c1' AND status = 'exported'"), 1);
}

// Before the preview is made the video's row names the original itself: a
// Full HD export takes it as its Full HD source, with nothing to fetch.
TEST_F(ExportCommand, TheOriginalStandingInForThePreviewIsTheFullHdSource) {
  const auto original = editor_test::media("export-original-1080.mp4", test_support::av_clip_args(1920, 1080, 25, 2));
  exec("UPDATE video SET source_path = '" + original.string() + "', local_path = '" + original.string() + "';");
  auto reply = call("export_clip", {{"clipId", "c1"}, {"outputPath", out.string()}, {"plan", plan_json()},
                                    {"quality", "full_hd"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto events = events_until_final();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "completed") << events.back().dump();
  EXPECT_EQ(events.back()["quality"], "full_hd");
  for (const auto& e : events) EXPECT_NE(e["stage"], "fetching");
  wait_released();
  auto info = clients::ffmpeg::probe_info(out.string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->height, 1920u);
  EXPECT_NEAR(info->duration_secs, 1.5, 0.15);
}

// A folder that is not there (or is a file) is refused before any work, and
// said to be the folder's fault, not the video's working files'.
TEST_F(ExportCommand, AFolderThatCannotTakeTheFileIsRefusedBeforeRendering) {
  std::ofstream(data_dir() / "a-file") << "not a folder";
  for (const auto& folder : {data_dir() / "no" / "such", data_dir() / "a-file"}) {
    const auto target = folder / "x.mp4";
    auto reply = call("export_clip", {{"clipId", "c1"}, {"outputPath", target.string()}, {"plan", plan_json()}});
    EXPECT_NE(reply.status, 200);
    const auto expected = error::invalid_input(
        i18n::with(i18n::msg("error.export.folderUnwritable"), "folder", pipeline::files::text(folder)));
    EXPECT_NE(reply.body.find(test_support::expected_message(expected)), std::string::npos) << reply.body;
    EXPECT_FALSE(app::is_set(app.export_state.running));
    EXPECT_FALSE(fs::exists(target));
  }
  // The check leaves nothing behind in a folder that does take the file.
  auto reply = call("export_clip", {{"clipId", "c1"}, {"outputPath", out.string()}, {"plan", plan_json()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(events_until_final().back()["status"], "completed");
  wait_released();
  EXPECT_FALSE(fs::exists(out.parent_path() / "talk.part.mp4"));
}

TEST_F(ExportCommand, CancelDuringTheRenderKeepsTheEarlierFile) {
  std::ofstream(out) << "older export";
  ok("cancel_export", {{"clipId", "c1"}});  // nothing exporting: succeeds, changes nothing
  // A long plan so the render is still running when the cancel arrives.
  auto long_source = editor_test::media("export-long.mp4", test_support::av_clip_args(640, 360, 25, 20));
  // Has to come before the call: 0 to 20000 ms against the 2 s proxy would be refused as outside
  // the video.
  exec("UPDATE video SET local_path = '" + long_source.string() + "' WHERE id = 'v1'");
  auto reply = call("export_clip", {{"clipId", "c1"}, {"outputPath", out.string()}, {"plan", plan_json(0, 20000)}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Wait until the rendering stage has begun, then cancel.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Starting from 0 also returns events sent before the loop began, so a render that got going
  // early is not missed.
  std::uint64_t after = 0;
  bool rendering = false;
  while (!rendering && std::chrono::steady_clock::now() < deadline)
    for (const auto& e : platform::shell::events::wait_since(app.events, after, std::chrono::milliseconds(200))) {
      after = e.id;
      if (e.data.find("\"rendering\"") != std::string::npos) rendering = true;
    }
  ASSERT_TRUE(rendering);
  ok("cancel_export", {{"clipId", "c1"}});
  auto events = events_until_final();
  EXPECT_EQ(events.back()["status"], "cancelled") << events.back().dump();
  wait_released();
  std::ifstream in(out);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared inside EXPECT_TRUE so that a failure prints the short message and not the bytes of a
  // whole video.
  EXPECT_TRUE(content == "older export") << "the earlier export was replaced";
}

// The render's work file is named after the output; a file of the user's that
// already has that name survives an export that ends well and one that fails.
TEST_F(ExportCommand, AFileOfTheUsersNamedLikeTheWorkFileIsLeftAlone) {
  // The name talk.mp4 would be rendered under if it were free; as it is taken, the export has to
  // use another one.
  const auto users = out.parent_path() / "talk.part.mp4";
  const auto read = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::ofstream(users) << "the user's own";
  auto reply = call("export_clip", {{"clipId", "c1"}, {"outputPath", out.string()}, {"plan", plan_json()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(events_until_final().back()["status"], "completed");
  wait_released();
  EXPECT_TRUE(clients::ffmpeg::probe_info(out.string()));
  EXPECT_EQ(read(users), "the user's own");
  {
    // Lives until wait_released has returned, so the whole second export runs against the full
    // disk, the tidying up included.
    test_support::FullDisk full(out.parent_path(), 20'000);
    // The log still holds the first export's `completed`; waiting from 0 would return that one, so
    // the wait begins after the newest event so far.
    const auto seen = platform::shell::events::last_id(app.events);
    reply = call("export_clip", {{"clipId", "c1"}, {"outputPath", out.string()}, {"plan", plan_json()}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(events_until_final(seen).back()["status"], "failed");
    wait_released();
  }
  EXPECT_EQ(read(users), "the user's own");
  // Only the output and the user's file are in the folder: the work file went.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 2);
}

TEST_F(ExportCommand, AFullDiskFailsWithTheDiskFullMessageAndKeepsTheEarlierFile) {
  std::ofstream(out) << "older export";
  test_support::FullDisk full(out.parent_path(), 20'000);
  auto reply = call("export_clip", {{"clipId", "c1"}, {"outputPath", out.string()}, {"plan", plan_json()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto events = events_until_final();
  EXPECT_EQ(events.back()["status"], "failed");
  EXPECT_EQ(events.back()["error"], "Your disk is full. Free up some space, then try again.");
  wait_released();
  std::ifstream in(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "older export");
  EXPECT_FALSE(fs::exists(out.parent_path() / "talk.part.mp4"));
}

// An export killed outright leaves its part file beside the user's file and
// its work folder: the next start-up removes both, and nothing else.
TEST(ExportLeftovers, TheNextStartUpRemovesWhatAKilledExportLeft) {
  test_support::TempDir data, chosen;
  const auto part = chosen.path() / "talk.part.mp4";
  const auto work = commands::clip_export::work_root(data.path()) / "c1";
  // A real child process is killed because SIGKILL skips every destructor and exit handler; the
  // temp folders belong to the parent, which outlives it and checks what is left.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pipeline::files::PartNote noted(commands::clip_export::work_root(data.path()), part);
    fs::create_directories(work);
    std::ofstream(work / "caption.ass") << "work";
    std::ofstream(part) << "half an export";
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(fs::exists(part));
  // A note that names anything but a part file is never followed.
  const auto user_file = chosen.path() / "talk.mp4";
  std::ofstream(user_file) << "the user's";
  std::ofstream(commands::clip_export::work_root(data.path()) / "part.0.part-note") << user_file.string();

  commands::clip_export::remove_leftovers(data.path());
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::exists(user_file));
  // Notes are removed whether or not they were followed, so the refused one is not read again at
  // the next start.
  EXPECT_TRUE(fs::is_empty(commands::clip_export::work_root(data.path())));
}

// A kill right after the work file is claimed, before anything is written
// into it, still leaves a note for it: the next start-up removes the empty
// file. A note of a name being claimed never takes a file of the user's.
TEST(ExportLeftovers, AKillRightAfterTheClaimLeavesNoEmptyWorkFile) {
  test_support::TempDir data, chosen;
  const auto notes = commands::clip_export::work_root(data.path());
  // Takes the first name the claim would try, so talk.mp4 has to fall back to talk.2.part.mp4.
  std::ofstream(chosen.path() / "talk.part.mp4") << "the user's own";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto claimed = pipeline::files::claim_part_path(chosen.path() / "talk.mp4", notes);
    // A failed assertion in the child would not reach the parent, so a wrong name ends in a plain
    // exit; WIFSIGNALED is then false and the parent reports it.
    if (!claimed || claimed->path != chosen.path() / "talk.2.part.mp4") ::_exit(1);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the claim took another name";
  ASSERT_TRUE(fs::exists(chosen.path() / "talk.2.part.mp4"));

  // Notes left by a kill inside the claim, around the file's creation.
  using Clock = fs::file_time_type::clock;
  const auto users_empty = chosen.path() / "older.part.mp4";
  const auto users_full = chosen.path() / "full.part.mp4";
  const auto made = chosen.path() / "made.part.mp4";
  std::ofstream{users_empty};
  std::ofstream(users_full) << "the user's own";
  std::ofstream{made};
  struct Case {
    fs::path part;
    Clock::duration noted;  // when the note was written, from now
  };
  // A claim note is compared with the file's own time. older.part.mp4 is empty but its note is an
  // hour later than the file, so the file was there before the claim and stays. made.part.mp4 is
  // an hour newer than its note and empty, so it counts as made by the claim and goes.
  // full.part.mp4 is newer too, but its content keeps it.
  const Case cases[] = {{users_empty, std::chrono::hours(1)},
                        {users_full, -std::chrono::hours(1)},
                        {made, -std::chrono::hours(1)}};
  int i = 0;
  for (const auto& c : cases) {
    const auto note = notes / fmt::format("part.{}.part-claim", i++);
    std::ofstream(note) << c.part.string();
    // Sets the age directly: the notes and files are all written within moments, and the rule
    // needs them clearly apart.
    fs::last_write_time(note, Clock::now() + c.noted);
  }

  commands::clip_export::remove_leftovers(data.path());
  EXPECT_FALSE(fs::exists(chosen.path() / "talk.2.part.mp4"));
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::exists(users_empty));
  EXPECT_TRUE(fs::exists(users_full));
  EXPECT_TRUE(fs::exists(chosen.path() / "talk.part.mp4"));
  EXPECT_TRUE(fs::is_empty(notes));
}

TEST(ExportProgress, PercentThrottleSendsOnlyChanges) {
  commands::clip_export::PercentTracker tracker;
  std::vector<double> sent;
  // In whole percents, rounded down, the values are 0, 0, 0, 1 and 1: the first 0 and the first 1
  // are sent, the rest are repeats.
  for (double x : {0.001, 0.004, 0.009, 0.01, 0.012})
    if (tracker.should_send(x)) sent.push_back(x);
  EXPECT_EQ(sent, (std::vector<double>{0.001, 0.01}));
  commands::clip_export::PercentTracker nan;
  // The first value a tracker sees is sent even when it is not a number; the -1 after it counts as
  // no change.
  EXPECT_TRUE(nan.should_send(std::nan("")));
  EXPECT_FALSE(nan.should_send(-1));
}

}  // namespace
