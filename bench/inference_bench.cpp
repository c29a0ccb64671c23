// Forward passes per second of the generated convolutional models: the face
// embedder at 112x112 and the face detector pinned to 640x640, each at 1, 2
// and all threads. Models are generated at start-up by make_test_models.py.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "platform/inference.hpp"
#include "../tests/support/test_models.hpp"

namespace fs = std::filesystem;
namespace inf = platform::inference;

namespace {

// The static lambda runs on the first call only, so both benchmarks share one models directory.
// The source root is found two levels above this file, which holds only while the file sits
// directly under bench/.
const fs::path& models() {
  static const fs::path dir = [] {
    const fs::path source = fs::path(__FILE__).parent_path().parent_path();
    return test_models::models_dir(source, fs::temp_directory_path() / "brolvek-bench");
  }();
  return dir;
}

// `side` is both the height and the width of the input. `overrides` fixes the model's named
// dimensions and has to agree with it, as H and W at 640 do for the detector.
struct Model {
  const char* file;
  const char* input;
  std::int64_t side;
  std::vector<inf::DimensionOverride> overrides;
};

// The session and the input are built before the loop, so loading and graph optimization stay out
// of the measured time.
void forward_passes(benchmark::State& state, const Model& model) {
  inf::SessionOptions options;
  options.optimization = inf::GraphOptimization::All;
  options.intra_threads = static_cast<unsigned>(state.range(0));
  options.free_dimension_overrides = model.overrides;
  auto session = inf::create_session(models() / model.file, options);
  if (!session) {
    state.SkipWithError(session.error().text.c_str());
    return;
  }
  // Three channels: 3 * 112 * 112 = 37,632 floats for the embedder, matching the {1, 3, side,
  // side} shape below.
  const std::int64_t n = 3 * model.side * model.side;
  std::vector<float> pixels(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) pixels[static_cast<std::size_t>(i)] = static_cast<float>(i * 37 % 256);
  std::vector<inf::NamedTensor> inputs{{model.input, *inf::float_tensor({1, 3, model.side, model.side}, pixels)}};
  for (auto _ : state) {
    auto out = inf::run(*session, inputs);
    if (!out) {
      state.SkipWithError(out.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(out->front().floats.data());
  }
  // One item is one pass, so the reported items per second are passes per second.
  state.SetItemsProcessed(state.iterations());
}

const Model kEmbedder{"w600k_mbf.onnx", "input.1", 112, {{"None", 1}}};
const Model kDetector{"face_detection_yunet_2023mar_dynamic.onnx", "input", 640, {{"H", 640}, {"W", 640}}};

void thread_counts(benchmark::internal::Benchmark* b) {
  // hardware_concurrency() may return 0 when the count is unknown, and a session needs at least
  // one thread here.
  const long all = std::max(1u, std::thread::hardware_concurrency());
  for (long t : {1L, 2L, all}) b->Arg(t);
  // Wall time, because the calling thread's CPU time would miss work done on other threads.
  b->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK_CAPTURE(forward_passes, conv112, kEmbedder)->Apply(thread_counts);
BENCHMARK_CAPTURE(forward_passes, conv640, kDetector)->Apply(thread_counts);
