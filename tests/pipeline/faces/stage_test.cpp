// The faces analysis on real video: the built-in detector on a real face,
// sampling with ffmpeg, cancellation and incremental runs.
#include "pipeline/faces/stage.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "clients/ffmpeg_probe.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "config/process.hpp"
#include "config/parallel.hpp"
#include "pipeline/peaks.hpp"
#include "pipeline/plan/follow/commands.hpp"
#include "pipeline/shots.hpp"
#include "support/analysis_fixture.hpp"
#include "support/logged_ffmpeg.hpp"

namespace {

namespace fs = std::filesystem;
namespace faces = pipeline::faces;
using domain::time_range::TimeRange;

// The face's box in the portrait video (fractions of the 640 × 360 frame),
// at time t in ms: the overlay's place plus the face's place in the picture.
bool on_the_face(const faces::FaceBox& b, std::int64_t t) {
  const float cx = (b.x + b.w / 2.0f) * 640.0f;
  const float cy = (b.y + b.h / 2.0f) * 360.0f;
  const float s = static_cast<float>(t) / 1000.0f;
  if (t < 10000) {  // first framing: 320-pixel picture, face centre near (148, 70) in it
    return std::abs(cx - (60.0f + 12.0f * s + 148.0f)) < 40.0f && std::abs(cy - (20.0f + 70.0f)) < 40.0f;
  }
  const float drift = 200.0f - 6.0f * (s - 10.0f);  // second framing: face centre near (165, 140) in it
  return std::abs(cx - (drift + 165.0f)) < 70.0f && std::abs(cy - 140.0f) < 70.0f;
}

class FacesStage : public ::testing::Test {
 protected:
  void SetUp() override {
    analysis_fixture::work_dir();
    ::unsetenv("BROLVEK_FACES_WORKERS");
  }
  void TearDown() override {
    ::unsetenv("BROLVEK_FACES_WORKERS");
    ::unsetenv("BROLVEK_CPU_MAX_PERCENT");
  }
  faces::ProgressFn ignore = [](double) {};
};

TEST_F(FacesStage, TheBuiltInDetectorFollowsARealFaceAcrossACut) {
  const auto video = analysis_fixture::portrait_video();
  const auto id = analysis_fixture::fresh_video_id();
  ASSERT_TRUE(pipeline::shots::ensure_shots(id, video, {{0, 20000}}, ignore).has_value());
  auto written = faces::ensure_faces(id, video, {{0, 20000}}, ignore);
  ASSERT_TRUE(written.has_value()) << error::display(written.error());
  auto analysis = faces::read_faces(id).value().value();
  EXPECT_EQ(analysis.covered, (std::vector<TimeRange>{{0, 20000}}));
  ASSERT_FALSE(analysis.tracks.empty());

  std::set<std::int64_t> seen;
  std::size_t on_face = 0, observations = 0;
  std::set<std::uint64_t> persons;
  for (const auto& t : analysis.tracks) {
    persons.insert(t.person_id);
    EXPECT_FALSE(t.embedding.empty());
    EXPECT_FALSE(t.path.empty());
    for (const auto& o : t.observations) {
      seen.insert(o.ts_ms);
      ++observations;
      on_face += on_the_face(o.bbox, o.ts_ms);
    }
  }
  // 160 sampled frames; the face is found on at least 90% of them, the
  // boxes stay on it, and both framings are one person.
  EXPECT_GE(seen.size(), 144u);
  EXPECT_GE(on_face, observations * 95 / 100);
  EXPECT_EQ(persons.size(), 1u);
  bool before_cut = false, after_cut = false;
  for (const auto& t : analysis.tracks) {
    EXPECT_TRUE(t.observations.front().ts_ms >= 10000 || t.observations.back().ts_ms < 10000);
    before_cut |= t.observations.back().ts_ms < 10000;
    after_cut |= t.observations.front().ts_ms >= 10000;
    EXPECT_TRUE(t.is_primary);
  }
  EXPECT_TRUE(before_cut && after_cut);

  auto paths = faces::get_faces_range(id, 9000, 11000).value();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].is_primary);
  ASSERT_FALSE(paths[0].camera_cuts.empty());
  EXPECT_NEAR(static_cast<double>(paths[0].camera_cuts.front()), 10000.0, 125.0);
}

TEST_F(FacesStage, SmallPairedAndMirroredRealFacesAreTrackedAndKeepTheirPersons) {
  const auto video = analysis_fixture::faces_targets_video();
  const auto id = analysis_fixture::fresh_video_id();
  ASSERT_TRUE(faces::ensure_faces(id, video, {{0, 9000}}, ignore).value());
  auto analysis = faces::read_faces(id).value().value();
  EXPECT_EQ(analysis.model, "BlazeFace-tiled-256 + face-api-1.7.15-FaceRecognitionNet");

  const auto results = analysis_fixture::follow_targets(analysis);
  std::set<std::uint64_t> astronaut, cameraman;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    EXPECT_GE(r.seen * 10, r.sampled * 9) << "face " << i << ": " << r.seen << " of " << r.sampled;
    (analysis_fixture::kTargetFaces[i].astronaut ? astronaut : cameraman).insert(r.persons.begin(), r.persons.end());
  }
  // One person for the astronaut at every size and mirrored, another for the cameraman.
  EXPECT_EQ(astronaut.size(), 1u);
  EXPECT_EQ(cameraman.size(), 1u);
  EXPECT_NE(astronaut, cameraman);
}

// A box only a search saw stands once following finds it again on the next
// frame. Searches of the astronaut's picture also find her head and
// shoulders, or her suit's chest, as faces that following does not find
// again: none of them is sampled, tracked or a person, and her face is
// found on every frame, the first one of each piece included.
TEST_F(FacesStage, ABoxFollowingCannotFindAgainIsNoFace) {
  const auto video = analysis_fixture::astronaut_over_pattern_video();
  auto on_her_face = [](const faces::FaceBox& b, std::int64_t t) {
    const float cx = (b.x + b.w / 2.0f) * 1280.0f, cy = (b.y + b.h / 2.0f) * 720.0f;
    return std::abs(cx - (293.6f + 5.0f * static_cast<float>(t) / 1000.0f)) < 20.0f && std::abs(cy - 230.0f) < 20.0f &&
           std::abs(b.w * 1280.0f - 79.0f) < 30.0f;
  };
  faces::FacesOptions options;
  options.aspect = 16.0f / 9.0f;
  ::setenv("BROLVEK_FACES_WORKERS", "2", 1);
  auto samples = faces::detect_ranges(analysis_fixture::work_dir() / "absent-detector.onnx", options, std::nullopt,
                                      video, 14000, std::vector<TimeRange>{{0, 14000}}, ignore);
  ASSERT_TRUE(samples.has_value()) << error::display(samples.error());
  ASSERT_EQ(samples->frames.size(), 112u);
  std::vector<std::int64_t> off_her_face, without_her_face;  // frame times
  for (const auto& frame : samples->frames) {
    bool found = false;
    for (const auto& d : frame.detections) {
      const bool hers = on_her_face(d.bbox, frame.ts_ms);
      found = found || hers;
      if (!hers) off_her_face.push_back(frame.ts_ms);
    }
    if (!found) without_her_face.push_back(frame.ts_ms);
  }
  EXPECT_EQ(off_her_face, std::vector<std::int64_t>{});
  EXPECT_EQ(without_her_face, std::vector<std::int64_t>{});

  const auto id = analysis_fixture::fresh_video_id();
  ASSERT_TRUE(faces::ensure_faces(id, video, {{0, 14000}}, ignore).value());
  const auto analysis = faces::read_faces(id).value().value();
  ASSERT_FALSE(analysis.tracks.empty());
  for (const auto& track : analysis.tracks) {
    EXPECT_EQ(track.person_id, analysis.tracks.front().person_id);
    for (const auto& o : track.observations) EXPECT_TRUE(on_her_face(o.bbox, o.ts_ms)) << "at " << o.ts_ms << " ms";
  }
}

// Two women of one age and look, side by side and then in alternating close
// shots, analysed in two runs whose ranges meet at 2 s: always two persons,
// each her own across the cuts, the one seen across 2 s one track, and a
// Split layout's two windows each on her own woman.
TEST_F(FacesStage, TwoRealPeopleStayTwoAcrossCutsRunsAndASplitLayout) {
  const auto photo = fs::path(BROLVEK_FACEAPI_DIR) / "package" / "demo" / "sample4.jpg";
  const auto video = analysis_fixture::two_women_video(photo.string());
  const auto id = analysis_fixture::fresh_video_id();
  ASSERT_TRUE(pipeline::shots::ensure_shots(id, video, {{0, 8000}}, ignore).has_value());
  ASSERT_TRUE(faces::ensure_faces(id, video, {{0, 2000}}, ignore).has_value());
  auto grown = faces::ensure_faces(id, video, {{0, 8000}}, ignore);
  ASSERT_TRUE(grown.has_value()) << error::display(grown.error());
  const auto analysis = faces::read_faces(id).value().value();
  EXPECT_EQ(analysis.person_distance, "euclidean");
  EXPECT_FLOAT_EQ(analysis.person_threshold, 0.6f);

  // Who each track shows, from where and when it is.
  std::set<std::uint64_t> first, second;
  std::size_t first_side_by_side_tracks = 0;
  for (const auto& t : analysis.tracks) {
    const auto& o = t.observations.front();
    const float cx = o.bbox.x + o.bbox.w / 2;
    const std::int64_t shot = o.ts_ms / 1000;
    const bool is_first = o.ts_ms < 4000 ? cx < 0.5f : shot % 2 == 0;
    (is_first ? first : second).insert(t.person_id);
    if (o.ts_ms < 4000 && is_first) {
      ++first_side_by_side_tracks;
      EXPECT_GE(t.observations.back().ts_ms, 3500) << "cut at the ranges' boundary";
    }
  }
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 1u);
  EXPECT_NE(first, second);
  EXPECT_EQ(first_side_by_side_tracks, 1u);
  auto paths = faces::get_faces_range(id, 0, 3900).value();
  for (const auto& p : paths) EXPECT_TRUE(p.camera_cuts.empty()) << "person " << p.person_id;

  // Split: the top window on one woman, the bottom on the other.
  using pipeline::plan::FollowIntent;
  auto shots = pipeline::plan::follow::plan_preset_follows(
      id, {0, 4000}, {{0, 0, 1, 0.5}, {0, 0.5, 1, 0.5}}, {FollowIntent::Subject, FollowIntent::Subject}, 1080, 1920,
      1280, 720);
  ASSERT_TRUE(shots.has_value()) << error::display(shots.error());
  ASSERT_EQ(shots->size(), 1u);
  const auto* follows = &shots->front().follows;
  ASSERT_EQ(follows->size(), 2u);
  ASSERT_TRUE((*follows)[0].person_id && (*follows)[1].person_id);
  EXPECT_NE(*(*follows)[0].person_id, *(*follows)[1].person_id);
  ASSERT_FALSE((*follows)[0].keys.empty() || (*follows)[1].keys.empty());
  const double top = (*follows)[0].keys.front().view.cx, bottom = (*follows)[1].keys.front().view.cx;
  EXPECT_TRUE((top < 0.5) != (bottom < 0.5)) << top << " " << bottom;
}

// A podcast cut between a wide two-shot and centred close-ups of whoever
// speaks, two of its cuts just after a sampled frame that already shows the
// next shot: two people are two persons, every track has a description, the
// smaller face of the wide shot is found as soon as the picture cuts to it,
// and a Split layout's two windows hold the two people of the wide shot.
TEST_F(FacesStage, APodcastsTwoPeopleAreTwoPersonsAndBothAreFoundAtACut) {
  const auto video = analysis_fixture::podcast_shots_video();
  const auto id = analysis_fixture::fresh_video_id();
  ASSERT_TRUE(pipeline::shots::ensure_shots(id, video, {{0, 14000}}, ignore).has_value());
  auto written = faces::ensure_faces(id, video, {{0, 14000}}, ignore);
  ASSERT_TRUE(written.has_value()) << error::display(written.error());
  const auto analysis = faces::read_faces(id).value().value();

  std::set<std::uint64_t> astronaut, hopper;
  std::optional<std::int64_t> small_face_after_cut;
  for (const auto& t : analysis.tracks) {
    const auto& o = t.observations.front();
    const bool is_astronaut = analysis_fixture::podcast_shows_astronaut(o.ts_ms, o.bbox.x + o.bbox.w / 2);
    (is_astronaut ? astronaut : hopper).insert(t.person_id);
    EXPECT_FALSE(t.embedding.empty()) << "track " << t.id << " from " << o.ts_ms << " ms";
    if (is_astronaut && o.ts_ms >= 10500 && !small_face_after_cut) small_face_after_cut = o.ts_ms;
  }
  EXPECT_EQ(astronaut.size(), 1u);
  EXPECT_EQ(hopper.size(), 1u);
  EXPECT_NE(astronaut, hopper);
  // The frame sampled at 10500 ms is the first of the wide shot.
  ASSERT_TRUE(small_face_after_cut.has_value());
  EXPECT_LE(*small_face_after_cut, 10625);

  using pipeline::plan::FollowIntent;
  auto shots = pipeline::plan::follow::plan_preset_follows(
      id, {11000, 14000}, {{0, 0, 1, 0.5}, {0, 0.5, 1, 0.5}}, {FollowIntent::Subject, FollowIntent::Subject}, 1080,
      1920, 1920, 1080);
  ASSERT_TRUE(shots.has_value()) << error::display(shots.error());
  ASSERT_EQ(shots->size(), 1u);
  const auto* follows = &shots->front().follows;
  ASSERT_EQ(follows->size(), 2u);
  ASSERT_TRUE((*follows)[0].person_id && (*follows)[1].person_id);
  std::set<std::uint64_t> followed{*(*follows)[0].person_id, *(*follows)[1].person_id};
  std::set<std::uint64_t> both{*astronaut.begin(), *hopper.begin()};
  EXPECT_EQ(followed, both);
}

TEST_F(FacesStage, AnAnalysisByOtherModelsOrPastTheEndIsMadeAgainNotMerged) {
  const auto video = analysis_fixture::portrait_video();  // 20 s
  const auto id = analysis_fixture::fresh_video_id();
  faces::FaceTrack stale;
  stale.observations = {{123, {0.9f, 0.9f, 0.05f, 0.05f}, 0.5f}};
  auto stale_left = [&] {
    const auto analysis = faces::read_faces(id).value().value();
    for (const auto& t : analysis.tracks)
      if (t.observations.front().ts_ms == 123) return true;
    return false;
  };
  const std::string ours = "BlazeFace-tiled-256 + face-api-1.7.15-FaceRecognitionNet";
  const auto measure = faces::person_measure(faces::EmbedderKind::Recognition);
  struct Case {
    const char* what;
    std::string model;
    std::vector<TimeRange> covered;
    faces::PersonMeasure measure;
    bool old_tracker = false;
  };
  const Case cases[] = {
      {"the specified models", std::string(faces::kModelText), {{0, 4000}}, measure},
      {"the cascade", "LBP-cascade-frontalface + symmetric-crop-descriptor", {{0, 4000}}, measure},
      {"coverage past the end", ours, {{0, 60000}}, measure},
      {"persons grouped by another measure", ours, {{0, 4000}}, {"cosine", 0.4f}},
      {"no measure stored", ours, {{0, 4000}}, {}},
      {"tracks made before cuts began on their first sampled frame", ours, {{0, 4000}}, measure, true},
  };
  // A file as written before the tracker's revision was stored.
  const auto drop_tracker = [&] {
    const auto path = faces::faces_path(id);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = fmt::format(R"(,"tracker":{})", faces::kTrackerRevision);
    ASSERT_NE(text.find(key), std::string::npos) << text;
    text.erase(text.find(key), key.size());
    std::ofstream(path, std::ios::trunc) << text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(faces::write_faces(id, {stale}, c.covered, c.model, c.measure).has_value());
    if (c.old_tracker) drop_tracker();
    ASSERT_TRUE(faces::ensure_faces(id, video, {{0, 4000}}, ignore).value());
    auto analysis = faces::read_faces(id).value().value();
    EXPECT_EQ(analysis.model, ours);
    EXPECT_EQ(analysis.tracker, faces::kTrackerRevision);
    EXPECT_EQ(analysis.covered, (std::vector<TimeRange>{{0, 4000}}));
    EXPECT_FALSE(analysis.tracks.empty());
    EXPECT_FALSE(stale_left());
  }
  // Made by these models and inside the video: kept and grown.
  ASSERT_TRUE(faces::write_faces(id, {stale}, {{0, 4000}}, ours, measure).has_value());
  EXPECT_FALSE(faces::ensure_faces(id, video, {{0, 4000}}, ignore).value());
  ASSERT_TRUE(faces::ensure_faces(id, video, {{0, 6000}}, ignore).value());
  EXPECT_TRUE(stale_left());
}

TEST_F(FacesStage, SamplingStampsFramesFromTheGridAndEmbedsEverySixth) {
  const auto video = analysis_fixture::portrait_video();
  faces::FacesOptions options;
  options.aspect = 16.0f / 9.0f;
  const auto detector = analysis_fixture::work_dir() / "absent-detector.onnx";
  const auto embedder = analysis_fixture::work_dir() / "absent-embedder.onnx";
  ::setenv("BROLVEK_FACES_WORKERS", "3", 1);
  auto samples = faces::detect_ranges(detector, options, embedder, video, 0, std::vector<TimeRange>{{0, 10000}},
                                      ignore);
  ASSERT_TRUE(samples.has_value()) << error::display(samples.error());
  ASSERT_EQ(samples->frames.size(), 80u);
  for (std::size_t i = 0; i < 80; ++i) EXPECT_EQ(samples->frames[i].ts_ms, static_cast<std::int64_t>(i * 125));

  // A piece that starts at frame 80 is stamped from 10000 ms; its frames 84,
  // 90, 96 ... are the embedded ones.
  std::atomic<std::uint64_t> done{0};
  auto models_detector = faces::open_detector(detector, options, 1, faces::session_provider()).value();
  auto models_embedder = faces::open_embedder(embedder, 1).value();
  faces::stream::ScanRequest request;
  request.proxy = &video;
  request.options = &options;
  request.window = faces::SampleWindow{10000, 16};
  request.first_frame = 80;
  request.done = &done;
  request.progress = &ignore;
  auto piece = faces::stream::scan_range(models_detector, &models_embedder, request);
  ASSERT_TRUE(piece.has_value()) << error::display(piece.error());
  ASSERT_EQ(piece->frames.size(), 16u);
  EXPECT_EQ(piece->frames.front().ts_ms, 10000);
  EXPECT_EQ(piece->frames.back().ts_ms, 11875);
  std::set<std::int64_t> embedded;
  for (const auto& [key, value] : piece->embeddings) embedded.insert(key.ts_ms);
  EXPECT_EQ(embedded, (std::set<std::int64_t>{10500, 11250}));
  EXPECT_EQ(done.load(), 16u);
}

// The benchmark's bare decode runs the sampling plan; the plan must be what
// the sampling really runs: every ffmpeg command line, and the pool size.
// The two decoders at once share the CPU budget's threads.
TEST_F(FacesStage, TheSamplingPlanIsWhatTheSamplingRuns) {
  const auto video = analysis_fixture::portrait_video();
  std::optional<faces::SamplingPlan> plan;
  std::multiset<std::string> ran, planned;
  {
    const test_support::LoggedFfmpeg logged(analysis_fixture::work_dir() / "logged-ffmpeg",
                                            config::assets::tool_path("ffmpeg"));
    ::setenv("BROLVEK_FACES_WORKERS", "2", 1);
    faces::FacesOptions options;
    options.aspect = 16.0f / 9.0f;
    const auto detector = analysis_fixture::work_dir() / "absent-detector.onnx";
    const auto embedder = analysis_fixture::work_dir() / "absent-embedder.onnx";
    const std::vector<TimeRange> ranges{{0, 4000}, {6000, 9000}};
    auto samples = faces::detect_ranges(detector, options, embedder, video, 20000, ranges, ignore);
    ASSERT_TRUE(samples.has_value()) << error::display(samples.error());
    plan = faces::sampling_plan(detector, options, embedder, video, 20000, ranges);
    for (const auto& line : logged.calls()) ran.insert(line);
  }
  const auto share = std::to_string(config::parallel::budget_share(config::parallel::cpu_budget_threads(), 2));
  for (const auto& args : plan->runs) {
    std::string line;
    for (const auto& arg : args) line += (line.empty() ? "" : " ") + arg;
    planned.insert(line);
    EXPECT_NE(line.find("-threads " + share + " "), std::string::npos) << line;
  }
  EXPECT_EQ(plan->workers, 2u);
  EXPECT_EQ(plan->runs.size(), 3u);  // 56 frames in pieces of 28: the first range is cut in two
  EXPECT_EQ(ran, planned);
}

TEST_F(FacesStage, AWindowCutShortIsAnErrorNotACoveredRange) {
  const auto video = analysis_fixture::portrait_video();
  faces::FacesOptions options;
  auto detector = faces::open_detector("/absent.onnx", options, 1, faces::session_provider()).value();
  std::atomic<std::uint64_t> done{0};
  faces::stream::ScanRequest request;
  request.proxy = &video;
  request.options = &options;
  request.window = faces::SampleWindow{19000, 40};  // 5 s asked, 1 s left in the video
  request.first_frame = 152;
  request.done = &done;
  request.progress = &ignore;
  auto short_run = faces::stream::scan_range(detector, nullptr, request);
  ASSERT_FALSE(short_run.has_value());
  EXPECT_EQ(short_run.error(), error::faces("face-sampling ffmpeg ended after 8 of 40 frames"));
}

TEST_F(FacesStage, APictureThatStopsBeforeItsSoundIsSampledToItsEnd) {
  // The portrait's 20 s of picture under 30 s of sound, as a file joined
  // from a short recording and a longer sound track: a run's range, found in
  // the speech, reaches past the last frame.
  const auto picture = analysis_fixture::portrait_video();
  const auto video = analysis_fixture::video(
      "portrait-20s-sound-30s.mp4", {"-i", picture.string(), "-f", "lavfi", "-i", "sine=duration=30", "-map", "0:v",
                                     "-map", "1:a", "-c:v", "copy", "-c:a", "aac"});
  const auto probed = clients::ffmpeg::probe_info(video.string()).value();
  ASSERT_GT(probed.duration_secs, 29.0) << "the file must last as long as its sound";
  ASSERT_LT(probed.video_duration_secs, 20.5) << "its picture must stop at 20 s";

  const auto id = analysis_fixture::fresh_video_id();
  auto ran = faces::ensure_faces(id, video, {{12000, 28000}}, ignore);
  ASSERT_TRUE(ran.has_value()) << error::display(ran.error());
  auto stored = faces::read_faces(id).value().value();
  EXPECT_EQ(stored.covered, (std::vector<TimeRange>{{12000, 28000}}));
  ASSERT_FALSE(stored.tracks.empty());
  std::int64_t last_seen = 0;
  for (const auto& t : stored.tracks)
    for (const auto& o : t.observations) last_seen = std::max(last_seen, o.ts_ms);
  EXPECT_GE(last_seen, 19000);  // the face is followed to the last frames
  EXPECT_LT(last_seen, 20500);

  struct Case {
    double picture_secs;
    std::int64_t duration_ms, offset_ms, want;
  };
  for (const auto& c : {Case{20.04, 30000, 0, 20040}, Case{20.04, 30000, 5000, 15040}, Case{40.0, 30000, 0, 30000},
                        Case{0, 30000, 0, 30000}, Case{20.04, 0, 0, 20040}}) {
    clients::ffmpeg::ProbeInfo info;
    info.video_duration_secs = c.picture_secs;
    EXPECT_EQ(faces::sampled_end_ms(info, c.duration_ms, c.offset_ms), c.want)
        << c.picture_secs << " s of picture, " << c.duration_ms << " ms, offset " << c.offset_ms;
  }
}

TEST_F(FacesStage, CancellingStopsEveryWorkerQuicklyWithNoChildLeft) {
  const auto video = analysis_fixture::portrait_video();
  faces::FacesOptions options;
  ::setenv("BROLVEK_FACES_WORKERS", "2", 1);
  ASSERT_TRUE(config::cancel::begin("faces-test"));
  std::atomic<bool> started{false};
  faces::ProgressFn progress = [&](double) { started = true; };
  std::chrono::steady_clock::time_point cancelled_at;
  std::jthread canceller([&] {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancelled_at = std::chrono::steady_clock::now();
    config::cancel::cancel("faces-test");
  });
  auto run = faces::detect_ranges("/absent.onnx", options, std::nullopt, video, 20000,
                                  std::vector<TimeRange>{{0, 20000}}, progress);
  const auto stopped = std::chrono::steady_clock::now();
  canceller.join();
  config::cancel::clear_if_current("faces-test");
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), error::faces("faces stage interrupted"));
  // Far less than the 20 s of video would take; generous for a loaded machine.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(stopped - cancelled_at).count(), 5000);
  EXPECT_EQ(config::process::registered_count(), 0u);
}

TEST_F(FacesStage, IncrementalRunsComputeOnlyTheRest) {
  const auto video = analysis_fixture::portrait_video();
  const auto id = analysis_fixture::fresh_video_id();
  ASSERT_TRUE(faces::ensure_faces(id, video, {{0, 4000}}, ignore).value());
  auto first = faces::read_faces(id).value().value();
  ASSERT_FALSE(first.tracks.empty());
  const auto stored_ids = first.tracks.size();

  // A covered request writes nothing.
  const auto before = config::artifacts::read_bytes(faces::faces_path(id)).value().value();
  EXPECT_FALSE(faces::ensure_faces(id, video, {{1000, 3000}}, ignore).value());
  EXPECT_EQ(config::artifacts::read_bytes(faces::faces_path(id)).value().value(), before);

  // A wider one analyses 4000-8000 only. The face goes on across 4000 ms,
  // so its stored track goes on with it: no new track starts at the ranges'
  // boundary, and the follow path has no camera cut there.
  ASSERT_TRUE(faces::ensure_faces(id, video, {{0, 8000}}, ignore).value());
  auto grown = faces::read_faces(id).value().value();
  EXPECT_EQ(grown.covered, (std::vector<TimeRange>{{0, 8000}}));
  ASSERT_EQ(grown.tracks.size(), stored_ids);
  for (std::size_t i = 0; i < stored_ids; ++i) {
    EXPECT_EQ(grown.tracks[i].id, first.tracks[i].id);
    const auto& before = first.tracks[i].observations;
    ASSERT_GT(grown.tracks[i].observations.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), grown.tracks[i].observations.begin()));
  }
  EXPECT_GE(grown.tracks.front().observations.back().ts_ms, 7500);
  std::set<std::uint64_t> persons;
  for (const auto& t : grown.tracks) persons.insert(t.person_id);
  EXPECT_EQ(persons.size(), 1u);
  for (const auto& p : faces::get_faces_range(id, 0, 8000).value()) EXPECT_TRUE(p.camera_cuts.empty());
}

// Two runs over one picture find the same tracks. Their descriptors may
// differ in the last bits: the network's thread count follows the cores the
// process may use, and those can change between the runs.
void expect_same_tracks(std::vector<faces::FaceTrack> got, std::vector<faces::FaceTrack> want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].embedding.size(), want[i].embedding.size()) << "track " << i;
    for (std::size_t k = 0; k < got[i].embedding.size(); ++k)
      EXPECT_NEAR(got[i].embedding[k], want[i].embedding[k], 1e-5f) << "track " << i << " element " << k;
    got[i].embedding.clear();
    want[i].embedding.clear();
    EXPECT_EQ(got[i], want[i]) << "track " << i;
  }
}

// Whole-video mode: an empty request of a video whose duration is unknown.
// Its run sees every stored face again, so its tracks replace the stored ones
// rather than joining them as second tracks of the same faces.
TEST_F(FacesStage, AWholeVideoRunReplacesStoredTracksAndARequestForNothingKeepsThem) {
  const auto video = analysis_fixture::without_duration(analysis_fixture::portrait_video(), 4);
  const auto alone = analysis_fixture::fresh_video_id();
  ASSERT_EQ(clients::ffmpeg::video_duration_ms(alone, video), 0);
  ASSERT_TRUE(faces::ensure_faces(alone, video, {}, ignore).value());
  const auto whole = faces::read_faces(alone).value().value();
  ASSERT_FALSE(whole.tracks.empty());
  EXPECT_TRUE(whole.covered.empty());

  const auto id = analysis_fixture::fresh_video_id();
  // A bare stream cannot be sought: the stored ranged run is of the same picture in its MP4.
  ASSERT_TRUE(faces::ensure_faces(id, analysis_fixture::portrait_video(), {{0, 2000}}, ignore).value());
  ASSERT_FALSE(faces::read_faces(id).value().value().tracks.empty());
  // As when the machine gives the process fewer cores meanwhile.
  ::setenv("BROLVEK_CPU_MAX_PERCENT", "10", 1);
  ASSERT_TRUE(faces::ensure_faces(id, video, {}, ignore).value());
  ::unsetenv("BROLVEK_CPU_MAX_PERCENT");
  auto replaced = faces::read_faces(id).value().value();
  expect_same_tracks(replaced.tracks, whole.tracks);
  EXPECT_TRUE(replaced.covered.empty());

  // Once the duration is known, an empty request has nothing to analyse and
  // leaves the whole-video tracks as they are.
  pipeline::peaks::PeaksSummary peaks;
  peaks.video_id = id;
  peaks.duration_ms = 4000;
  ASSERT_TRUE(config::artifacts::write_peaks_summary(id, peaks).has_value());
  const auto before = config::artifacts::read_bytes(faces::faces_path(id)).value().value();
  EXPECT_FALSE(faces::ensure_faces(id, video, {}, ignore).value());
  EXPECT_EQ(config::artifacts::read_bytes(faces::faces_path(id)).value().value(), before);
}

TEST_F(FacesStage, MissingProxyAndCorruptStoredFiles) {
  const auto id = analysis_fixture::fresh_video_id();
  auto missing = faces::ensure_faces(id, "/nowhere/proxy.mp4", {}, ignore);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), error::faces("proxy video not found: /nowhere/proxy.mp4"));

  // A corrupt faces.json fails the command with its path, and the next
  // analysis replaces it.
  ASSERT_TRUE(config::artifacts::write_bytes(faces::faces_path(id), "{\"video_id\":").has_value());
  auto command = faces::get_faces_range(id, 0, 1000);
  ASSERT_FALSE(command.has_value());
  EXPECT_EQ(command.error().kind, error::ErrorKind::Json);
  EXPECT_NE(command.error().text.find(faces::faces_path(id).string()), std::string::npos);
  ASSERT_TRUE(faces::ensure_faces(id, analysis_fixture::portrait_video(), {{0, 2000}}, ignore).value());
  EXPECT_TRUE(faces::get_faces_range(id, 0, 1000).has_value());
  EXPECT_TRUE(faces::get_faces_range(analysis_fixture::fresh_video_id(), 0, 1000).value().empty());
}

}  // namespace
