/*
 * Checks how inference sessions pick a device, fall back from GPU to CPU and report what they did.
 * Tests that look at the report give open_session a ProcessState of their own, whose printed lines
 * are collected and whose record of the first outcome starts empty; a simulated GPU result stands
 * in for real hardware. The remaining tests cover the flag and provider names, their JSON form,
 * and what many threads may do at once to the record, the environment and standard error.
 */
#include "config/ort.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/assets.hpp"
#include "support/scoped_env.hpp"
#include "support/test_models.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace ort = config::ort;
namespace inf = platform::inference;

namespace {

const fs::path& models() {
  static const fs::path dir = test_models::models_dir();
  return dir;
}

// A fresh process state whose printed lines are collected.
struct Watched {
  ort::ProcessState state;
  std::vector<std::string> lines;
  // The printer captures this object's address, so a Watched must stay where it was built; a
  // copy's printer would still append to the original's lines. It takes no lock, which is why the
  // concurrent test below installs its own.
  Watched() {
    state.print = [this](std::string_view line) { lines.emplace_back(line); };
  }
};

using test_support::ScopedEnv;

// The simulated outcome reaches sessions opened on other threads too, so the guard must outlive
// them. Its end switches simulation off instead of restoring an earlier mode, so guards should
// follow one another, not nest.
struct ScopedGpu {
  explicit ScopedGpu(inf::GpuSimulation mode, std::string reason = {}) { inf::simulate_gpu(mode, std::move(reason)); }
  ~ScopedGpu() { inf::simulate_gpu(inf::GpuSimulation::Off); }
};

const std::string kGender = "voice_gender_ecapa_16k.onnx";
const std::string kCpuOnlyLine = "ort: inference on CPU EP (GPU off for this stage (env flag or calibration))";

}  // namespace

TEST(OrtFlags, OnlyOneYesOrTrueInAnyCaseAndTrimmedCountAsSet) {
  // Only white space at the ends is trimmed, so "t rue" does not count, and neither do other
  // common spellings such as "on" or "y". A null value stands for an unset variable.
  const std::vector<std::pair<const char*, bool>> table = {
      {" TRUE ", true}, {"Yes", true}, {"1", true}, {"\ttrue\n", true}, {"yEs", true},
      {"on", false},    {"2", false},  {"y", false}, {"", false},        {"true1", false},
      {"t rue", false}, {nullptr, false},
  };
  for (const auto& [value, on] : table) {
    ScopedEnv env("BROLVEK_TEST_FLAG", value);
    EXPECT_EQ(ort::env_flag("BROLVEK_TEST_FLAG"), on) << (value ? value : "(unset)");
  }
}

TEST(OrtProvider, ReadsExactlyGpuAndCpu) {
  // Unlike the flags above, the names are matched exactly: neither another case nor a leading
  // space is forgiven.
  const std::vector<std::pair<std::string, std::optional<ort::InferenceProvider>>> table = {
      {"gpu", ort::InferenceProvider::Gpu}, {"cpu", ort::InferenceProvider::Cpu}, {"GPU", std::nullopt},
      {"Cpu", std::nullopt},                {"", std::nullopt},                   {" gpu", std::nullopt},
  };
  for (const auto& [text, provider] : table) EXPECT_EQ(ort::provider_from_name(text), provider) << text;
  EXPECT_EQ(ort::provider_name(ort::InferenceProvider::Gpu), "gpu");
  EXPECT_EQ(ort::provider_name(ort::InferenceProvider::Cpu), "cpu");
  // The numeric values are pinned as well, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(ort::InferenceProvider::Gpu), 0);
  EXPECT_EQ(static_cast<int>(ort::InferenceProvider::Cpu), 1);
}

TEST(OrtProvider, JsonFormIsTheLowerCaseNameAndRefusesEverythingElse) {
  namespace rec = json::record;
  using P = ort::InferenceProvider;
  struct Case {
    std::string json;
    std::optional<P> provider;
    std::string text_error;   // read from stored text
    std::string value_error;  // read from an already parsed argument
  };
  // Errors from text carry a position and errors from a parsed value cannot, so each refusal has
  // two wordings. The column is that of the last character read: 5 for "GPU" with its quotes, 2
  // for the empty string, 4 for null.
  const std::vector<Case> table = {
      {R"("gpu")", P::Gpu, "", ""},
      {R"("cpu")", P::Cpu, "", ""},
      {R"("GPU")", std::nullopt, "unknown variant `GPU`, expected `gpu` or `cpu` at line 1 column 5",
       "unknown variant `GPU`, expected `gpu` or `cpu`"},
      {R"("Cpu")", std::nullopt, "unknown variant `Cpu`, expected `gpu` or `cpu` at line 1 column 5",
       "unknown variant `Cpu`, expected `gpu` or `cpu`"},
      {R"("")", std::nullopt, "unknown variant ``, expected `gpu` or `cpu` at line 1 column 2",
       "unknown variant ``, expected `gpu` or `cpu`"},
      {"0", std::nullopt, "expected value at line 1 column 1", "invalid type: integer `0`, expected string or map"},
      {"null", std::nullopt, "expected value at line 1 column 4", "invalid type: null, expected string or map"},
  };
  for (const auto& c : table) {
    // Both ways of reading must agree on the provider, though not on the message.
    auto from_text = rec::read<P>(c.json);
    auto from_value = rec::from_value<P>(rec::Value::parse(c.json));
    if (c.provider) {
      ASSERT_TRUE(from_text.has_value()) << c.json << ": " << from_text.error().text;
      ASSERT_TRUE(from_value.has_value()) << c.json << ": " << from_value.error().text;
      EXPECT_EQ(*from_text, *c.provider);
      EXPECT_EQ(*from_value, *c.provider);
      // Writing gives back exactly the text that was read.
      EXPECT_EQ(rec::write(*c.provider).value(), c.json);
    } else {
      ASSERT_FALSE(from_text.has_value()) << c.json;
      ASSERT_FALSE(from_value.has_value()) << c.json;
      EXPECT_EQ(from_text.error().kind, error::ErrorKind::Json);
      EXPECT_EQ(from_text.error().text, c.text_error);
      EXPECT_EQ(from_value.error().text, c.value_error);
    }
  }
  // The calibration record keeps one device per inference stage.
  using Stages = std::map<std::string, P>;
  // The input names faces first, but the map sorts its keys, so the written form starts with asd.
  auto stages = rec::read<Stages>(R"({"faces":"cpu","asd":"gpu"})").value();
  EXPECT_EQ(stages, (Stages{{"asd", P::Gpu}, {"faces", P::Cpu}}));
  EXPECT_EQ(rec::write(stages).value(), R"({"asd":"gpu","faces":"cpu"})");
}

TEST(OrtSessions, CpuOnlyPrintsItsReasonEveryTimeAndLeavesTheGpuRecordAlone) {
  Watched w;
  ScopedGpu gpu(inf::GpuSimulation::Succeed);  // would succeed, but must not be tried
  ScopedEnv path("PATH", "/usr/bin");

  for (int i = 0; i < 2; ++i) {
    auto opened = ort::open_session(models() / kGender, 1, ort::GpuMode::CpuOnly, {}, w.state);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    EXPECT_EQ(opened->provider, ort::InferenceProvider::Cpu);
    EXPECT_EQ(opened->session.device, inf::Device::Cpu);
  }
  // The reason is printed for each session, with no device line, since no GPU attempt was made.
  EXPECT_EQ(w.lines, (std::vector<std::string>{kCpuOnlyLine, kCpuOnlyLine}));
  // An empty record means the GPU has not been tried, which differs from false, meaning it was
  // tried and worked.
  EXPECT_EQ(ort::gpu_fell_back(w.state), std::nullopt);
  EXPECT_EQ(ort::inference_device(w.state), std::nullopt);
}

TEST(OrtSessions, AFailingGpuFallsBackEveryTimeButOnlyTheFirstSetsTheRecordAndPrintsTheDevice) {
  Watched w;
  ScopedGpu gpu(inf::GpuSimulation::Fail, "no OpenCL GPU device is available");
  for (int i = 0; i < 2; ++i) {
    auto opened = ort::open_session(models() / kGender, std::nullopt, ort::GpuMode::Try, {}, w.state);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    EXPECT_EQ(opened->provider, ort::InferenceProvider::Cpu);
    EXPECT_EQ(opened->session.device, inf::Device::Cpu);
  }
  const std::string fallback = "ort: GPU EP (OpenCL) unavailable, falling back to CPU: no OpenCL GPU device is available";
  // Three lines for two sessions: the first prints its fallback and then the device, the second
  // only its fallback, because the record is already set by then.
  EXPECT_EQ(w.lines, (std::vector<std::string>{fallback, "ort: inference on CPU EP", fallback}));
  EXPECT_EQ(ort::gpu_fell_back(w.state), true);
  EXPECT_EQ(ort::gpu_unavailable(w.state), true);
  EXPECT_EQ(ort::inference_device(w.state), ort::InferenceProvider::Cpu);
}

TEST(OrtSessions, AWorkingGpuIsRecordedOnceAndLaterFallbacksDoNotChangeTheRecord) {
  Watched w;
  {
    ScopedGpu gpu(inf::GpuSimulation::Succeed);
    // This first open settles the record for the state: GPU in use, no fallback.
    auto opened = ort::open_session(models() / kGender, 2, ort::GpuMode::Chosen, {}, w.state);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    EXPECT_EQ(opened->provider, ort::InferenceProvider::Gpu);
  }
  {
    ScopedGpu gpu(inf::GpuSimulation::Fail, "device lost");
    auto opened = ort::open_session(models() / kGender, 2, ort::GpuMode::Try, {}, w.state);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    // The session itself reports the CPU it really runs on, while the record below keeps the first
    // outcome. Code that needs the device of one session must read it from that session, not from
    // the state.
    EXPECT_EQ(opened->provider, ort::InferenceProvider::Cpu);
  }
  EXPECT_EQ(w.lines, (std::vector<std::string>{"ort: inference on GPU EP (OpenCL)",
                                               "ort: GPU EP (OpenCL) unavailable, falling back to CPU: device lost"}));
  EXPECT_EQ(ort::gpu_fell_back(w.state), false);
  EXPECT_EQ(ort::inference_device(w.state), ort::InferenceProvider::Gpu);
}

TEST(OrtSessions, AModelThatFailsOnBothDevicesReturnsTheErrorAndSetsNoRecord) {
  Watched w;
  ScopedGpu gpu(inf::GpuSimulation::Fail, "device lost");
  const fs::path missing = models() / "absent.onnx";
  auto opened = ort::open_session(missing, 1, ort::GpuMode::Try, {}, w.state);
  ASSERT_FALSE(opened.has_value());
  // The caller gets the error about the file, not the simulated "device lost", which would point
  // to the wrong cause.
  EXPECT_EQ(opened.error().text, "model file " + missing.string() + " does not exist");
  // No session opened, so the record stays empty even though a GPU attempt failed.
  EXPECT_EQ(ort::gpu_fell_back(w.state), std::nullopt);

  auto cpu = ort::open_session(missing, 1, ort::GpuMode::CpuOnly, {}, w.state);
  ASSERT_FALSE(cpu.has_value());
  EXPECT_EQ(cpu.error().text, "model file " + missing.string() + " does not exist");
}

TEST(OrtSessions, OverridesPinTheNamedDimensionsAndProfilingLogsThem) {
  Watched w;
  ScopedEnv profile("BROLVEK_ORT_PROFILE", "yes");
  // The model leaves its height and width symbolic; pinning both to 64 turns the input shape into
  // [1,3,64,64].
  const std::vector<ort::DimensionOverride> overrides = {{"H", 64}, {"W", 64}};
  auto opened = ort::open_session(models() / "face_detection_yunet_2023mar_dynamic.onnx", 1, ort::GpuMode::CpuOnly,
                                  overrides, w.state);
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  EXPECT_EQ(platform::onnx_model::shape_text(opened->session.inputs[0].shape), "[1,3,64,64]");
  // A lower bound, since only the first three lines are fixed here. It has to stop the test when
  // there are fewer, as the checks below index into them.
  ASSERT_GE(w.lines.size(), 3u);
  EXPECT_EQ(w.lines[0], kCpuOnlyLine);
  EXPECT_EQ(w.lines[1], "ort: pinned symbolic dims [(\"H\", 64), (\"W\", 64)]");
  EXPECT_TRUE(w.lines[2].starts_with("ort[Info/session] opened ")) << w.lines[2];
}

TEST(OrtSessions, OptionsUseFullOptimisationAndTheGivenThreads) {
  Watched w;
  // Unsets the flag, so that a value from the developer's own shell cannot turn profiling on and
  // break the checks below.
  ScopedEnv profile("BROLVEK_ORT_PROFILE", nullptr);
  auto options = ort::session_builder(4, std::vector<ort::DimensionOverride>{{"None", 1}}, w.state);
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->optimization, inf::GraphOptimization::All);
  EXPECT_EQ(options->intra_threads, 4u);
  EXPECT_EQ(options->free_dimension_overrides, (std::vector<ort::DimensionOverride>{{"None", 1}}));
  EXPECT_FALSE(options->profiling);
  EXPECT_FALSE(options->log);
  // With profiling off, even a pinned dimension is not printed.
  EXPECT_TRUE(w.lines.empty());
  // Without a thread count the option stays unset; no number is filled in.
  EXPECT_EQ(ort::session_builder(std::nullopt, {}, w.state)->intra_threads, std::nullopt);
}

TEST(OrtSessions, ConcurrentFirstGpuAttemptsPrintOneDeviceLine) {
  Watched w;
  std::mutex lines_mutex;
  // Replaces the collecting printer with a locked one, because four threads append to the same
  // vector.
  w.state.print = [&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    w.lines.emplace_back(line);
  };
  ScopedGpu gpu(inf::GpuSimulation::Fail, "device lost");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { (void)ort::open_session(models() / kGender, 1, ort::GpuMode::Try, {}, w.state); });
  // All threads must have ended before the lines are read below without the lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(w.lines.begin(), w.lines.end(), "ort: inference on CPU EP"), 1);
  // Four fallback lines, one for each thread, plus the single device line from whichever thread
  // set the record first.
  EXPECT_EQ(w.lines.size(), 5u);
  EXPECT_EQ(ort::gpu_fell_back(w.state), true);
}

TEST(OrtSessions, GpuSessionsOpenedOnWorkerThreadsLeaveTheEnvironmentAlone) {
  // Other threads read the environment at any time (children are started with
  // it), so opening sessions never writes it, even with a runtime library folder.
  const test_support::TempDir dir("brolvek-ort-root");
  const fs::path root = dir.path();
  fs::create_directories(root / "ort-libs");
  config::assets::set_root(root);
  // Has to come before the environment pointer is noted, since setting PATH is itself a write to
  // the environment.
  ScopedEnv path("PATH", "/usr/bin");
  char** const environment = environ;
  ScopedGpu gpu(inf::GpuSimulation::Fail, "device lost");
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // No state is passed, so these sessions use the default one instead of a watched one.
    threads.emplace_back([] { (void)ort::open_session(models() / kGender, 1, ort::GpuMode::Try, {}); });
  }
  for (auto& t : threads) t.join();
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin");
  // Adding a variable can move the whole array, which this pointer would reveal; the check on PATH
  // covers a changed value.
  EXPECT_EQ(environ, environment);
}

namespace {

// Standard error sent to a file for the life of the guard.
struct StderrToFile {
  // A duplicate of the original descriptor, kept open so that the destructor can put standard
  // error back.
  int saved = -1;
  explicit StderrToFile(const fs::path& file) {
    // Flushed before the switch, so text written earlier still goes to the old target.
    std::fflush(stderr);
    saved = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Threads that write to standard error must have ended by now, or their remaining lines would
  // miss the file.
  ~StderrToFile() {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
};

}  // namespace

TEST(OrtLog, LinesFromManyThreadsNeverRunTogetherOnStandardError) {
  const test_support::TempDir dir("brolvek-ort-lines");
  const fs::path file = dir.path() / "lines.txt";
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  {
    // Declared before the threads, so it outlives them, and confined to this block, so standard
    // error is back in place before the file is read.
    StderrToFile redirect(file);
    ort::ProcessState state;  // no printer: the lines go to standard error
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&state, t] {
        // Each thread writes its lines without pause, to make the writers overlap as much as
        // possible.
        for (int i = 0; i < kLines; ++i)
          ort::log_callback(state, inf::LogSeverity::Warning, "fallback", fmt::format("thread {} line {}", t, i));
      });
    for (auto& thread : threads) thread.join();
  }
  std::ifstream in(file);
  std::string line;
  int count = 0;
  // One digit is enough for the thread number while kThreads is 8; more than ten threads would
  // need a wider pattern.
  const std::regex whole(R"(ort\[\w+/fallback\] thread \d line \d+)");
  while (std::getline(in, line)) {
    ++count;
    // The pattern must cover the entire line, so two messages run together, or one cut in half,
    // fail here.
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  // All 3200 lines must arrive: a lost one would leave the others well formed and show only in the
  // count.
  EXPECT_EQ(count, kThreads * kLines);
}
