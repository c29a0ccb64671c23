// The stage trials: the inference trials on the generated models (on this
// CPU-only machine), one inference measurement with scripted workers, the
// encoder trial with a scripted encoder and once with the real ffmpeg, and the
// language-model slot trial against the test model server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "calibrate_support.hpp"
#include "config/artifacts.hpp"
#include "pipeline/calibrate/encode.hpp"
#include "pipeline/calibrate/inference.hpp"
#include "pipeline/calibrate/llm.hpp"
#include "pipeline/calibrate/sweep.hpp"
#include "pipeline/calibrate/trial.hpp"

namespace {

namespace cal = pipeline::calibrate;
namespace fs = std::filesystem;
using cal::CalibrationPhase;
using config::ort::InferenceProvider;
using namespace std::chrono_literals;

// Collects what a trial reports, with phases as names so that a mismatch prints readably. The
// callback points back at this object, which therefore has to outlive the trial it is passed to.
struct Recorded {
  std::vector<std::pair<double, std::string>> reports;
  cal::ProgressFn progress() {
    return [this](double f, CalibrationPhase p) { reports.emplace_back(f, std::string(cal::phase_name(p))); };
  }
};

const cal::CancelFn kNever = [] { return false; };
// A faces or asd stage's normal share, 0.06 of 180 s, but with a 100 ms window in place of 400 ms
// to keep the tests short.
const cal::StageBudget kInferenceBudget{std::chrono::milliseconds(10800), std::chrono::milliseconds(100)};

// ---- Inference ----

TEST(InferenceMeasure, OnlyRunsInsideTheWindowCountAndABuildFailureFailsItAll) {
  // Atomic because the openers may be called from the workers' own threads.
  std::atomic<int> opened{0};
  // Makes an opener whose workers do nothing but sleep for the given time and report success. The
  // duration is copied into both inner closures, since it is a parameter that is gone by the time
  // they run.
  const auto sleeping = [&](std::chrono::milliseconds each) -> cal::inference::OpenWorker {
    return [&opened, each]() -> error::Result<cal::inference::RunOnce> {
      opened.fetch_add(1);
      return cal::inference::RunOnce([each] {
        std::this_thread::sleep_for(each);
        return true;
      });
    };
  };
  // A model slower than the window: the window waits for its first runs, and
  // a run of 60 ms never gives a worker more than 1/0.06 runs a second.
  auto slow = cal::inference::measure(4, 250.0, 10ms, kNever, sleeping(60ms));
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(opened.load(), 4);
  EXPECT_GT(*slow, 0.0);
  // A sleep can last longer than asked but not shorter, so only an upper bound is certain: 4 * 250
  // / 0.06 is about 16667 frames a second. Counting a run that did not fit its time would go past
  // it.
  EXPECT_LE(*slow, 4 * 250.0 / 0.06);
  // A run of 5 ms allows at most 200 runs a second per worker, 2 frames each.
  auto fast = cal::inference::measure(2, 2.0, 300ms, kNever, sleeping(5ms));
  ASSERT_TRUE(fast.has_value());
  EXPECT_GT(*fast, 0.0);
  // The bound is 2 workers * 200 runs * 2 frames = 800 a second. The lower bound is just above
  // zero, because a busy machine may stretch the sleeps.
  EXPECT_LE(*fast, 2 * 200 * 2.0);

  std::atomic<int> built{0};
  const cal::inference::OpenWorker one_fails = [&]() -> error::Result<cal::inference::RunOnce> {
    // fetch_add gives the value before the addition, so the third opener is the one that fails.
    // The other three could run, yet the whole measurement has to fail, since a figure for three
    // workers would be taken for four.
    if (built.fetch_add(1) == 2) return error::fail(error::active_speaker("onnxruntime: out of memory"));
    return cal::inference::RunOnce([] { return true; });
  };
  auto failed = cal::inference::measure(4, 1.0, 10ms, kNever, one_fails);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, error::ErrorKind::Faces);
  // The inner error keeps its own prefix inside the new text, while the kind becomes the faces
  // one.
  EXPECT_EQ(failed.error().text, "calibration session build failed: active-speaker error: onnxruntime: out of memory");

  // Runs that fail stop only their worker; a worker that never ran counts nothing.
  auto nothing = cal::inference::measure(2, 1.0, 10ms, kNever, [] {
    return error::Result<cal::inference::RunOnce>(cal::inference::RunOnce([] { return false; }));
  });
  ASSERT_TRUE(nothing.has_value());
  // Workers that open but never finish a run are no error here; the throughput is simply 0.
  EXPECT_EQ(*nothing, 0.0);
}

// The GPU has to reach 1.2 times the CPU's throughput: against 100, 120 wins and 119.99 does not.
// With a CPU figure of 0 there is no baseline, so even 500 does not win.
TEST(InferenceChoice, TheGpuMustBeClearlyFasterTable) {
  struct Case {
    double cpu, gpu;
    bool gpu_wins;
  };
  for (const auto& c : {Case{100, 120, true}, Case{100, 119.99, false}, Case{100, 300, true}, Case{0, 500, false},
                        Case{50, 10, false}})
    EXPECT_EQ(cal::inference::gpu_wins(c.cpu, c.gpu), c.gpu_wins) << c.cpu << " " << c.gpu;
}

TEST(InferenceInputs, SyntheticCropsAndAudio) {
  // The inputs are generated, so a trial needs no media of the user's.
  const auto crops = cal::inference::synthetic_frames();
  ASSERT_EQ(crops.size(), 250u);
  for (const auto& crop : crops) ASSERT_EQ(crop.size(), 12544u);
  // A crop's seed is its index combined with a fixed number by exclusive or, so the crops differ
  // from each other but are the same on each run.
  EXPECT_EQ(crops[3], cal::synthetic_bytes(12544, 3u ^ 0x5DEECE66u));
  const auto audio = cal::inference::synthetic_audio();
  ASSERT_EQ(audio.size(), 13000u);
  for (float v : audio) ASSERT_TRUE(v >= -16.0f && v <= 16.0f);
}

// Runs both public trials through one loop, which works because they share a signature. With no
// GPU to compare against, each measures a single CPU session and stops.
TEST(InferenceTrials, WithoutAGpuBothStagesStayOnTheCpuWithTheirOwnWorkerCount) {
  // Called for its effect, before the trials look for their model files; the returned object is
  // not needed here.
  calibrate_test::Assets::get();
  using Trial = decltype(&cal::inference::calibrate_faces);
  for (auto [stage, trial] : {std::pair<std::string, Trial>{"faces", cal::inference::calibrate_faces},
                              std::pair<std::string, Trial>{"asd", cal::inference::calibrate_asd}}) {
    Recorded recorded;
    testing::internal::CaptureStderr();
    auto result = trial(kInferenceBudget, recorded.progress(), kNever);
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.has_value()) << stage << ": " << error::display(result.error());
    EXPECT_EQ(result->section.provider, InferenceProvider::Cpu) << stage;
    // An empty worker count leaves the stage to its own rule for the CPU. The 1 in the sample
    // below is only the number of sessions measured.
    EXPECT_FALSE(result->section.workers.has_value()) << stage;
    ASSERT_EQ(result->samples.size(), 1u) << stage;
    EXPECT_EQ(result->samples[0].stage, stage);
    EXPECT_EQ(result->samples[0].backend, "cpu");
    EXPECT_EQ(result->samples[0].workers, 1u);
    EXPECT_GT(result->samples[0].throughput, 0.0);
    EXPECT_NE(printed.find("calibrate/" + stage + ": single-session cpu="), std::string::npos) << printed;
    EXPECT_NE(printed.find(" fps gpu=n/a -> cpu"), std::string::npos) << printed;
    // There is no report between the comparison and the end, because no tuning of a GPU pool takes
    // place.
    const std::vector<std::pair<double, std::string>> expected{
        {0.05, "checking_hardware"}, {0.25, "comparing_providers"}, {1.0, "done"}};
    EXPECT_EQ(recorded.reports, expected) << stage;
  }
}

TEST(InferenceTrials, AMissingModelFailsBeforeAnyReport) {
  const auto& assets = calibrate_test::Assets::get();
  // A named object, so the file stays hidden until the test ends and is not brought back before
  // the trial looks for it.
  calibrate_test::Hidden hidden(assets.model("lr_asd.onnx"));
  Recorded recorded;
  auto result = cal::inference::calibrate_asd(kInferenceBudget, recorded.progress(), kNever);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, error::ErrorKind::Faces);
  EXPECT_EQ(result.error().text, "calibration needs the LR-ASD model at " + assets.model("lr_asd.onnx").string());
  // The model is looked for before the first progress report, so a stage that cannot run does not
  // move the progress.
  EXPECT_TRUE(recorded.reports.empty());
}

// Without the YuNet file the faces stage runs the built-in detector: that is
// what the trial measures, and it says so, rather than giving up on faces.
TEST(InferenceTrials, FacesWithoutTheDetectorFileMeasureTheBuiltInOne) {
  const auto& assets = calibrate_test::Assets::get();
  calibrate_test::Hidden hidden(assets.model("face_detection_yunet_2023mar_dynamic.onnx"));
  Recorded recorded;
  testing::internal::CaptureStderr();
  auto result = cal::inference::calibrate_faces(kInferenceBudget, recorded.progress(), kNever);
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value()) << error::display(result.error());
  ASSERT_EQ(result->samples.size(), 1u);
  EXPECT_EQ(result->samples[0].stage, "faces");
  EXPECT_GT(result->samples[0].throughput, 0.0);
  EXPECT_NE(printed.find("measuring the built-in BlazeFace-tiled-256 detector"), std::string::npos) << printed;
  // The note about the built-in detector has to stand alone; a message saying that a file is
  // needed would read as a failure.
  EXPECT_EQ(printed.find("needs the"), std::string::npos) << printed;
}

// The cancel is on from the start, but the trial first asks about it after its probe. It then ends
// with the cancelled error and not with the result of that probe.
TEST(InferenceTrials, ACancelAfterTheProbeEndsTheTrial) {
  calibrate_test::Assets::get();
  auto result = cal::inference::calibrate_faces(kInferenceBudget, [](double, CalibrationPhase) {}, [] { return true; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "calibration cancelled");
}

// ---- Encoder ----

fs::path work_dir() { return config::artifacts::root() / ".calibrate"; }

// An encoder that allows `sessions` renders at once: render i of a
// candidate (its "out{i}.mp4") fails from i = sessions on.
cal::encode::EncodeRunner scripted_encoder(std::size_t budget, std::size_t sessions,
                                           std::vector<std::string>* outputs = nullptr) {
  // Replaces the four things the trial takes from outside: the choice of encoder, the source clip,
  // a single render and the thread budget. The sweep itself is the real one, so its decisions can
  // be checked without encoding anything.
  cal::encode::EncodeRunner runner;
  runner.choose_encoder = [] { return clients::ffmpeg::EncoderBackend::Nvenc; };
  runner.make_fixture = [](const fs::path& fixture) -> error::Result<void> {
    // Four bytes are enough, since the scripted render only checks that the file exists.
    std::ofstream(fixture) << "clip";
    return {};
  };
  // Renders of one count run at the same time and write to the same list. The closure has to be
  // copyable and a mutex is not, so the copies share one through a pointer.
  auto mutex = std::make_shared<std::mutex>();
  // Returns nothing for a render that worked and the encoder's message for one that did not.
  runner.encode = [=](const clients::ffmpeg::RenderGraphInput& render) -> std::optional<std::string> {
    EXPECT_TRUE(fs::exists(render.source));
    EXPECT_EQ(render.gop, 60u);
    EXPECT_EQ(render.video_kbps, 2500u);
    const auto name = fs::path(render.output).filename().string();
    if (outputs) {
      std::lock_guard lock(*mutex);
      outputs->push_back(name);
    }
    // Skips the three letters of "out" and reads digits up to the dot, so out2.mp4 gives 2. With
    // two sessions, 0 and 1 pass and 2 fails.
    const auto index = std::stoul(name.substr(3));
    if (index >= sessions) return "OpenEncodeSessionEx failed: out of memory";
    return std::nullopt;
  };
  runner.cpu_budget = [budget] { return budget; };
  return runner;
}

// Render's normal share of the run, 0.22 * 180 s = 39.6 s.
const cal::StageBudget kRenderBudget{std::chrono::milliseconds(39600), std::chrono::milliseconds(400)};

// With a budget of 8 threads the sweep tries 1 and 2 successfully. At 3 the render out2.mp4 fails,
// so the ceiling becomes 2 and the sweep ends there.
TEST(EncodeTrial, AnEncoderWithTwoSessionsGetsItsCeiling) {
  calibrate_test::Assets::get();
  std::vector<std::string> outputs;
  Recorded recorded;
  testing::internal::CaptureStderr();
  auto result = cal::encode::calibrate_render_with(kRenderBudget, recorded.progress(), kNever,
                                                   scripted_encoder(8, 2, &outputs));
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value()) << error::display(result.error());
  EXPECT_EQ(result->section.encoder, "h264_nvenc");
  EXPECT_EQ(result->section.ceiling, 2u);
  // Either count is right: scripted renders take next to no time, so which of the two measures
  // faster is chance.
  EXPECT_TRUE(result->section.workers == 1u || result->section.workers == 2u);
  // The failed count leaves no sample, although two of its three renders worked.
  ASSERT_EQ(result->samples.size(), 2u);
  EXPECT_EQ(result->samples[0].workers, 1u);
  EXPECT_EQ(result->samples[1].workers, 2u);
  EXPECT_EQ(result->samples[1].backend, "h264_nvenc");
  // Renders are counted, not candidates: one, two and three of them make six, and trying four
  // would have made ten.
  EXPECT_EQ(outputs.size(), 1u + 2u + 3u);  // four never tried
  EXPECT_NE(printed.find("calibrate/render: h264_nvenc x3 failed \u2014 session ceiling at 2"), std::string::npos);
  // The counts tried start at 0.15 and step by 0.2. A fourth count would have reported 0.75, so
  // the list going from 0.55 straight to 1.0 shows the early stop.
  const std::vector<std::pair<double, std::string>> expected{{0.02, "checking_hardware"}, {0.08, "preparing_clip"},
                                                             {0.15, "testing_export"},    {0.35, "testing_export"},
                                                             {0.55, "testing_export"},    {1.0, "done"}};
  ASSERT_EQ(recorded.reports.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(recorded.reports[i].first, expected[i].first, 1e-9) << i;
    EXPECT_EQ(recorded.reports[i].second, expected[i].second) << i;
  }
  // The clip and the outputs are only needed while measuring, so nothing may stay in the working
  // folder, not even after a count that failed.
  EXPECT_FALSE(fs::exists(work_dir()));
}

TEST(EncodeTrial, BudgetsAndFailuresTable) {
  calibrate_test::Assets::get();
  // A single thread of budget tries one count only.
  auto one = cal::encode::calibrate_render_with(kRenderBudget, [](double, CalibrationPhase) {}, kNever,
                                                scripted_encoder(1, 8));
  // No count failed, so the ceiling stays empty: it means that a limit was met, not how far the
  // sweep went.
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->section.workers, 1u);
  EXPECT_FALSE(one->section.ceiling.has_value());
  EXPECT_EQ(one->samples.size(), 1u);

  // A spent budget still measures the first count.
  testing::internal::CaptureStderr();
  auto spent = cal::encode::calibrate_render_with({0ns, 400ms}, [](double, CalibrationPhase) {}, kNever,
                                                  scripted_encoder(8, 8));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("calibrate/render: budget spent, stopping the sweep before 2"),
            std::string::npos);
  // The budget is checked before the second count and not before the first, so even a budget of
  // zero yields a usable record.
  ASSERT_TRUE(spent.has_value());
  EXPECT_EQ(spent->samples.size(), 1u);
  EXPECT_EQ(spent->section.workers, 1u);

  // No encode at all fails the trial, and a left-over working folder is gone afterwards.
  fs::create_directories(work_dir() / "stale");
  auto none = cal::encode::calibrate_render_with(kRenderBudget, [](double, CalibrationPhase) {}, kNever,
                                                 scripted_encoder(8, 0));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, error::ErrorKind::Ffmpeg);
  // When even one render fails there is no smaller count to fall back on, so the trial fails and
  // passes on the encoder's own message.
  EXPECT_EQ(none.error().text, "calibration could not encode at all: OpenEncodeSessionEx failed: out of memory");
  EXPECT_FALSE(fs::exists(work_dir()));

  // A fixture that cannot be made fails with its own error.
  auto runner = scripted_encoder(8, 8);
  runner.make_fixture = [](const fs::path&) -> error::Result<void> {
    return error::fail(error::ffmpeg("calibration fixture encode failed: Killed"));
  };
  auto no_fixture = cal::encode::calibrate_render_with(kRenderBudget, [](double, CalibrationPhase) {}, kNever, runner);
  ASSERT_FALSE(no_fixture.has_value());
  // The text arrives unchanged, without the "could not encode at all" prefix, because no render
  // was tried.
  EXPECT_EQ(no_fixture.error().text, "calibration fixture encode failed: Killed");
  EXPECT_FALSE(fs::exists(work_dir()));

  // A cancel after a failed count is the cancelled error.
  bool cancelled = false;
  auto cancelling = scripted_encoder(8, 1);
  // Keeps the original function before the member is replaced; calling through the member instead
  // would lead back into the wrapper without end.
  const auto encode = cancelling.encode;
  cancelling.encode = [&, encode](const clients::ffmpeg::RenderGraphInput& r) {
    // The first count uses only out0.mp4, so this name first appears at the second count, where a
    // single session makes it fail. A failure under a cancel must not be recorded as a ceiling of
    // 1.
    if (r.output.ends_with("out1.mp4")) cancelled = true;
    return encode(r);
  };
  auto stopped = cal::encode::calibrate_render_with(kRenderBudget, [](double, CalibrationPhase) {},
                                                    [&] { return cancelled; }, cancelling);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text, "calibration cancelled");
}

// Picture and sound both come from ffmpeg's generated sources, so the clip needs no input file. It
// is 6 s at 30 frames a second, or 180 frames, in 1280x720; the leading -y overwrites a file of
// that name.
TEST(EncodeTrial, TheFixtureCommandLine) {
  EXPECT_EQ(cal::encode::fixture_args("/w/fixture.mp4"),
            (std::vector<std::string>{"-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=6", "-f",
                                      "lavfi", "-i", "sine=frequency=440:duration=6", "-c:v", "libx264", "-preset",
                                      "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "/w/fixture.mp4"}));
}

TEST(EncodeTrial, RealFfmpegEncodesTheSyntheticClipOnce) {
  calibrate_test::Assets::get();
  // The hooks that a real run uses, so this test needs a working ffmpeg and takes whichever
  // encoder it picks on this machine.
  auto runner = cal::encode::product_runner();
  // The real first count only: a spent budget stops before the second.
  auto result = cal::encode::calibrate_render_with({0ns, 400ms}, [](double, CalibrationPhase) {}, kNever, runner);
  ASSERT_TRUE(result.has_value()) << error::display(result.error());
  EXPECT_EQ(result->section.encoder, clients::ffmpeg::encoder_name(runner.choose_encoder()));
  EXPECT_EQ(result->section.workers, 1u);
  ASSERT_EQ(result->samples.size(), 1u);
  // The speed depends on the machine, so only a figure above zero can be asked for.
  EXPECT_GT(result->samples[0].throughput, 0.0);
  EXPECT_FALSE(fs::exists(work_dir()));
}

// ---- Language model ----

const nlohmann::json kAnswer = {{"chat", R"({"summary":"ok"})"}};

// The server takes a total context of 70000 tokens. Six slots are refused and four start, after
// which requests are sent to that one server, 1, 2 and then 4 at a time.
TEST(SlotTrial, SixSlotsTooManyFourStartAndTheSweepStaysBelow) {
  const auto& assets = calibrate_test::Assets::get();
  // 16384 tokens per slot: 6 slots ask for 98304, 4 for 65536.
  assets.script_with({{"max_context", 70000}, {"replies", {kAnswer}}});
  Recorded recorded;
  testing::internal::CaptureStderr();
  auto result = cal::llm::calibrate_llm("detect", 16384, "BROLVEK_DETECT_DISABLE_GPU", 72s, recorded.progress(), kNever);
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value()) << error::display(result.error());
  EXPECT_EQ(result->section.model, "Qwen3.5-9B-UD-Q4_K_XL.gguf");
  // The ceiling is one below the count that was refused, 6 - 1 = 5, even though five slots were
  // never tried.
  EXPECT_EQ(result->section.ceiling, 5u);
  // Which count is chosen depends on the speeds measured, so only the range is fixed: at least one
  // and no more than the four that started.
  EXPECT_GE(result->section.slots, 1u);
  EXPECT_LE(result->section.slots, 4u);
  std::vector<std::uint64_t> in_flight;
  for (const auto& s : result->samples) {
    in_flight.push_back(s.workers);
    EXPECT_EQ(s.stage, "detect");
    EXPECT_EQ(s.backend, "llama.cpp");
    EXPECT_GT(s.throughput, 0.0);
  }
  // The workers of a sample are the requests in flight, not the slots of the server. Counts above
  // the started slots are left out.
  EXPECT_EQ(in_flight, (std::vector<std::uint64_t>{1, 2, 4}));
  EXPECT_NE(printed.find("calibrate/detect: 6 slots would not start"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("calibrate/detect: 4 slots would not start"), std::string::npos) << printed;
  const auto starts = assets.starts();
  // One refused start and one that worked. More than two would mean that the server is restarted
  // for each number of requests.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(std::find(starts[1].begin(), starts[1].end(), "65536"), starts[1].end());
  // The sweep's reports begin at 0.2 and step by 0.1875: 0.2, 0.3875, 0.575. The remaining step is
  // not reached because six requests at once are not tried.
  const std::vector<std::pair<double, std::string>> expected{
      {0.05, "loading_model"}, {0.2, "testing_slots"}, {0.3875, "testing_slots"}, {0.575, "testing_slots"}, {1.0, "done"}};
  ASSERT_EQ(recorded.reports.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(recorded.reports[i].first, expected[i].first, 1e-9);
}

TEST(SlotTrial, StartFailuresAndBudgetsTable) {
  const auto& assets = calibrate_test::Assets::get();
  // Only one slot's context fits: the ceiling is 1 and one request is measured.
  assets.script_with({{"max_context", 9000}, {"replies", {kAnswer}}});
  testing::internal::CaptureStderr();
  auto one = cal::llm::calibrate_edit(47s, [](double, CalibrationPhase) {}, kNever);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(one.has_value()) << error::display(one.error());
  // The same rule as with six slots: the lowest refused count was two, so the ceiling is 1.
  EXPECT_EQ(one->section.ceiling, 1u);
  EXPECT_EQ(one->section.slots, 1u);
  ASSERT_EQ(one->samples.size(), 1u);
  EXPECT_EQ(one->samples[0].stage, "edit");

  // Nothing starts.
  assets.script_with({{"exit_at_start", 3}});
  testing::internal::CaptureStderr();
  auto none = cal::llm::calibrate_llm("detect", 16384, "BROLVEK_DETECT_DISABLE_GPU", 72s,
                                      [](double, CalibrationPhase) {}, kNever);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, error::ErrorKind::Llama);
  EXPECT_TRUE(none.error().text.starts_with("calibration could not start the model at all: ")) << none.error().text;
  // One start for each slot count, down to a single slot. Only after that one fails does the trial
  // give up, with an error that carries the reason.
  EXPECT_EQ(assets.starts().size(), 4u);

  // A budget spent by the first measurement stops the sweep after it.
  const nlohmann::json slow_answer = {{"chat", R"({"summary":"ok"})"}, {"chunk_delay_ms", 200}};
  assets.script_with({{"replies", {slow_answer}}});
  testing::internal::CaptureStderr();
  auto spent = cal::llm::calibrate_llm("detect", 16384, "BROLVEK_DETECT_DISABLE_GPU", 2s,
                                       [](double, CalibrationPhase) {}, kNever);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("calibrate/detect: budget spent, stopping the sweep before 2"),
            std::string::npos);
  ASSERT_TRUE(spent.has_value()) << error::display(spent.error());
  EXPECT_EQ(spent->section.slots, 1u);
  // The first start worked and only time ran out, so no ceiling may be recorded.
  EXPECT_FALSE(spent->section.ceiling.has_value());
  ASSERT_EQ(spent->samples.size(), 1u);
  EXPECT_GT(spent->samples[0].throughput, 0.0);
}

TEST(SlotTrial, FailedRequestsAndASlowStartMeasureNothing) {
  const auto& assets = calibrate_test::Assets::get();
  // A server that answers every request with an error completed nothing.
  assets.script_with({{"replies", {{{"status", 500}, {"body", "{}"}}}}});
  testing::internal::CaptureStderr();
  auto refused = cal::llm::calibrate_llm("detect", 16384, "BROLVEK_DETECT_DISABLE_GPU", 72s,
                                         [](double, CalibrationPhase) {}, kNever);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused.has_value());
  // The server did start, so the message is about the answers and not about starting the model.
  // The whole error is compared, kind and text together.
  EXPECT_EQ(refused.error(), error::llama("the model answered none of the calibration requests"));

  // A server still loading when the budget ends is not waited for.
  assets.script_with({{"health_delay_ms", 60000}, {"replies", {kAnswer}}});
  testing::internal::CaptureStderr();
  const auto began = std::chrono::steady_clock::now();
  auto slow = cal::llm::calibrate_llm("edit", 16384, "BROLVEK_EDIT_DISABLE_GPU", 2s, [](double, CalibrationPhase) {},
                                      kNever);
  const auto waited = std::chrono::steady_clock::now() - began;
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error(), error::llama("the calibration time ran out before the model server started"));
  // The limit lies well above the 2 s budget and well below the 60 s delay, so a slow machine
  // passes while waiting for the server would fail.
  EXPECT_LT(waited, 30s);  // the server would have answered after 60 s
  // Running out of time is not treated as a refused slot count, so there is no second start with
  // fewer slots.
  EXPECT_EQ(assets.starts().size(), 1u);
}

TEST(SlotTrial, AMissingModelFileFailsBeforeAnyReportOrStart) {
  const auto& assets = calibrate_test::Assets::get();
  assets.script_with({{"replies", {kAnswer}}});
  // The file is hidden after the server script is set, so the missing file is the only reason for
  // not starting.
  calibrate_test::Hidden hidden(assets.model("Qwen3.5-9B-UD-Q4_K_XL.gguf"));
  Recorded recorded;
  auto result = cal::llm::calibrate_llm("detect", 16384, "BROLVEK_DETECT_DISABLE_GPU", 72s, recorded.progress(), kNever);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, error::ErrorKind::Llama);
  EXPECT_EQ(result.error().text, "the local model is not on disk yet \u2014 skipping the LLM measurement");
  EXPECT_TRUE(recorded.reports.empty());
  // No start was recorded, so the file is checked before any server process is launched.
  EXPECT_TRUE(assets.starts().empty());
}

// Pins the size and shape of what is sent to the model. Longer or shorter texts would change the
// speeds measured, and records would no longer compare with earlier ones.
TEST(SlotTrial, RequestTexts) {
  EXPECT_EQ(cal::llm::user_text(3).size(), 1054u);
  EXPECT_TRUE(cal::llm::user_text(3).starts_with("Transcript 3:\nThe speaker explains"));
  EXPECT_GT(cal::llm::user_text(12).size(), 999u);
  // The library's plain JSON object sorts its keys, so the dumped text is alphabetical whatever
  // order the schema is built in.
  EXPECT_EQ(cal::llm::answer_schema().dump(),
            R"({"additionalProperties":false,"properties":{"summary":{"type":"string"}},"required":["summary"],"type":"object"})");
  EXPECT_EQ(cal::llm::kSystemText.size(), 68u);
}

}  // namespace
