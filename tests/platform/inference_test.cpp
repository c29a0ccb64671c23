/*
 * Exercises the inference layer from model file to output tensor: opening sessions, building
 * inputs, running them and comparing the results with recorded values or expected error texts. The
 * usual path is open(), which yields a session or throws, then inputs_of() or a tensor built by
 * hand, then inf::run(), which returns either outputs or an error, with expect_close() or direct
 * checks at the end. Two pieces of state live outside the sessions, the GPU simulation and
 * OpenCV's thread count, so the order of steps matters in the tests that touch them.
 */
#include "platform/inference.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <optional>
#include <thread>

#include <opencv2/core/utility.hpp>

#include "support/test_models.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace inf = platform::inference;
using inf::ElementType;

namespace {

// The directory is looked up on the first call and kept for the rest of the program. C++
// initialises a local static once even if several worker threads arrive here together through
// open().
const fs::path& models() {
  static const fs::path dir = test_models::models_dir();
  return dir;
}

// The map sorts the names, so the overrides reach the options alphabetically whatever order the
// caller wrote: H, W, Q is pushed as H, Q, W.
inf::SessionOptions with_overrides(const std::map<std::string, std::int64_t>& overrides) {
  inf::SessionOptions options;
  for (const auto& [name, value] : overrides) options.free_dimension_overrides.push_back({name, value});
  return options;
}

// Throws on failure because GoogleTest's ASSERT macros need a function returning void, and this
// one returns the session. An exception in a test body is reported as that test's failure, with
// the session error as its text.
inf::Session open(const std::string& file, const inf::SessionOptions& options = {}) {
  auto session = inf::create_session(models() / file, options);
  if (!session) throw std::runtime_error(session.error().text);
  // The session sits inside the local result object, so it has to be moved out explicitly;
  // returning *session alone would ask for a copy.
  return std::move(*session);
}

// Rebuilds the recorded inputs as named tensors. The recording keeps its numbers in one common
// form, so they are converted here: "uint8" becomes bytes and every other type name becomes float.
std::vector<inf::NamedTensor> inputs_of(const test_models::Expected& e) {
  std::vector<inf::NamedTensor> inputs;
  for (const auto& [name, t] : e.inputs) {
    auto tensor = t.type == "uint8"
                      ? inf::byte_tensor(t.shape, std::vector<std::uint8_t>(t.data.begin(), t.data.end()))
                      : inf::float_tensor(t.shape, std::vector<float>(t.data.begin(), t.data.end()));
    // The result is dereferenced unchecked, so the recording must hold exactly as many values as
    // its shape calls for; the tensor builders return an error otherwise.
    inputs.push_back({name, std::move(*tensor)});
  }
  return inputs;
}

// Largest difference to the expected values, relative to their scale.
void expect_close(const inf::Tensor& actual, const test_models::ExpectedTensor& expected, const std::string& what) {
  // A failed ASSERT returns from this helper only, not from the calling test. The shape and count
  // checks come first because the loop indexes both arrays by the expected size.
  ASSERT_EQ(actual.shape, expected.shape) << what;
  auto values = inf::float_values(actual);
  ASSERT_TRUE(values.has_value()) << what;
  ASSERT_EQ(values->size(), expected.data.size()) << what;
  // The floor keeps the tolerance above zero when all expected values are zero or tiny. With a
  // largest magnitude of 2.0 an element may be off by 2e-4; with nothing but zeros the limit is
  // 1e-7.
  double scale = 1e-3;
  for (double v : expected.data) scale = std::max(scale, std::abs(v));
  for (std::size_t i = 0; i < expected.data.size(); ++i)
    ASSERT_NEAR((*values)[i], expected.data[i], 1e-4 * scale) << what << " element " << i;
}

// Fixed dimensions print as numbers and free ones by name, as in [1,T,80]. A dimension pinned by
// an override prints as its number.
std::string shape_of(const inf::TensorInfo& t) { return platform::onnx_model::shape_text(t.shape); }

// One expected row per model file. The texts are compared exactly, so spacing, dimension names and
// order all count.
struct ModelInterface {
  std::string file;
  std::vector<std::string> inputs;   // "name type shape", model order, as declared
  std::vector<std::string> outputs;
};

// Gives the form the table uses, for example "feats tensor(float) [1,T,80]".
std::string describe(const inf::TensorInfo& t) {
  return t.name + " " + std::string(platform::onnx_model::type_name(t.type)) + " " + shape_of(t);
}

// Builds the twelve detector outputs head by head, and by stride within each head: cls_8, cls_16,
// cls_32, obj_8 and so on. The last dimension is 4 for bbox, 10 for kps and 1 for the other two,
// so the kps output at stride 16 reads "kps_16 tensor(float) [1,N16,10]".
std::vector<std::string> detector_outputs() {
  std::vector<std::string> out;
  for (std::string head : {"cls", "obj", "bbox", "kps"})
    for (std::string stride : {"8", "16", "32"})
      out.push_back(head + "_" + stride + " tensor(float) [1,N" + stride + "," +
                    (head == "bbox" ? "4" : head == "kps" ? "10" : "1") + "]");
  return out;
}

}  // namespace

// Opens each model without overrides, so free dimensions keep their declared names. Comparing
// whole lists means that a missing, extra or reordered input or output fails as well as a renamed
// one.
TEST(InferenceModels, DeclareTheNamesTypesAndShapesTheStagesExpect) {
  const std::vector<ModelInterface> table = {
      {"face_detection_yunet_2023mar_dynamic.onnx", {"input tensor(float) [1,3,H,W]"}, detector_outputs()},
      {"w600k_mbf.onnx", {"input.1 tensor(float) [None,3,112,112]"}, {"embedding tensor(float) [None,512]"}},
      {"campplus_sv_zh_en_16k.onnx", {"feats tensor(float) [1,T,80]"}, {"embs tensor(float) [1,192]"}},
      {"voice_gender_ecapa_16k.onnx", {"signal tensor(float) [1,N]"}, {"logits tensor(float) [1,2]"}},
      {"lr_asd.onnx",
       {"audioFeature tensor(float) [1,A,13]", "videoFeature tensor(float) [1,T,112,112]"},
       {"speaking_score tensor(float) [1,T]"}},
      {"byte_input.onnx", {"pixels tensor(uint8) [1,4]"}, {"scaled tensor(float) [1,4]"}},
  };
  for (const auto& row : table) {
    auto session = open(row.file);
    std::vector<std::string> inputs, outputs;
    for (const auto& t : session.inputs) inputs.push_back(describe(t));
    for (const auto& t : session.outputs) outputs.push_back(describe(t));
    EXPECT_EQ(inputs, row.inputs) << row.file;
    EXPECT_EQ(outputs, row.outputs) << row.file;
    // No GPU was requested in the options, so the session has to report the CPU.
    EXPECT_EQ(session.device, inf::Device::Cpu);
  }
}

TEST(InferenceModels, EveryGeneratedModelComputesWhatTheGeneratorComputedInNumpy) {
  for (const auto& file : {"face_detection_yunet_2023mar_dynamic.onnx", "w600k_mbf.onnx", "campplus_sv_zh_en_16k.onnx",
                           "voice_gender_ecapa_16k.onnx", "lr_asd.onnx", "byte_input.onnx"}) {
    // One recording supplies the overrides, inputs and outputs, so the session is pinned to the
    // sizes the recorded tensors were made with.
    auto expected = test_models::read_expected(models() / file);
    auto session = open(file, with_overrides(expected.overrides));
    auto inputs = inputs_of(expected);
    std::vector<std::string> names;
    // Outputs are requested by name, and run() returns them in the order requested. That is what
    // lets index i below pair a result with names[i].
    for (const auto& [name, t] : expected.outputs) names.push_back(name);
    auto outputs = inf::run(session, inputs, names);
    ASSERT_TRUE(outputs.has_value()) << file << ": " << outputs.error().text;
    ASSERT_EQ(outputs->size(), names.size());
    // The names were taken from this same map, so the lookup finds an existing entry and doesn't
    // insert an empty one.
    for (std::size_t i = 0; i < names.size(); ++i) expect_close((*outputs)[i], expected.outputs[names[i]], names[i]);
  }
}

TEST(InferenceModels, RunsWithAllOutputsInModelOrderAndAgainWithOtherSizes) {
  auto session = open("lr_asd.onnx");
  // One session serves all three sizes, growing and then shrinking, so anything left over from a
  // larger run would show up in the smaller one after it.
  for (std::int64_t frames : {1, 5, 2}) {
    std::vector<inf::NamedTensor> inputs;
    // Each video frame goes with four audio rows of 13 values, 52 in all, and holds 112 * 112 =
    // 12544 pixels. For 5 frames the shapes are [1,20,13] and [1,5,112,112].
    inputs.push_back({"audioFeature", *inf::float_tensor({1, 4 * frames, 13}, std::vector<float>(52 * frames, 0.0f))});
    inputs.push_back({"videoFeature", *inf::float_tensor({1, frames, 112, 112}, std::vector<float>(12544 * frames, 0.0f))});
    // Without a list of names, run() returns every output of the model.
    auto outputs = inf::run(session, inputs);
    ASSERT_TRUE(outputs.has_value()) << outputs.error().text;
    ASSERT_EQ(outputs->size(), 1u);
    EXPECT_EQ((*outputs)[0].shape, (std::vector<std::int64_t>{1, frames}));
    // Zero audio and video leave only the bias: sigmoid(-2) for every frame.
    for (float v : (*outputs)[0].floats) EXPECT_NEAR(v, 1.0 / (1.0 + std::exp(2.0)), 1e-6);
  }
}

TEST(InferenceOverrides, PinFreeDimensionsByNameAndRejectOtherSizes) {
  // Q is not among the dimensions this model declares for its inputs and outputs. The session must
  // open all the same, since open() would throw if the extra override were refused.
  auto pinned = open("face_detection_yunet_2023mar_dynamic.onnx", with_overrides({{"H", 64}, {"W", 64}, {"Q", 7}}));
  EXPECT_EQ(shape_of(pinned.inputs[0]), "[1,3,64,64]");

  // The same 32x32 input is refused by the pinned session and accepted by the free one further
  // down, so only the overrides can explain the difference.
  auto small = *inf::float_tensor({1, 3, 32, 32}, std::vector<float>(3 * 32 * 32, 1.0f));
  std::vector<inf::NamedTensor> inputs{{"input", small}};
  auto refused = inf::run(pinned, inputs);
  ASSERT_FALSE(refused.has_value());
  // The message counts dimensions from 0, so dimension 2 is the height. The width is wrong too,
  // but only the first mismatch is named.
  EXPECT_EQ(refused.error().kind, error::ErrorKind::Internal);
  EXPECT_EQ(refused.error().text,
            "input 'input' has shape [1,3,32,32], the model expects [1,3,64,64] (dimension 2 must be 64)");

  auto free = open("face_detection_yunet_2023mar_dynamic.onnx");
  std::vector<std::string> wanted{"cls_8", "kps_32"};
  auto outputs = inf::run(free, inputs, wanted);
  ASSERT_TRUE(outputs.has_value()) << outputs.error().text;
  // A 32x32 input at stride 8 gives 4 * 4 = 16 rows, and at stride 32 a single one. Asking for
  // cls_8 before kps_32 fixes which result comes first.
  EXPECT_EQ((*outputs)[0].shape, (std::vector<std::int64_t>{1, 16, 1}));
  EXPECT_EQ((*outputs)[1].shape, (std::vector<std::int64_t>{1, 1, 10}));
}

// Each file gets one step further than the one before: absent, a directory, empty, not protobuf,
// protobuf without a graph. The last literal is split before "abc" because a, b and c are hex
// digits and would otherwise be read as part of the \x03 escape.
TEST(InferenceErrors, UnusableModelFilesNameTheFile) {
  const test_support::TempDir work("brolvek-inference-bad");
  const fs::path& dir = work.path();
  fs::create_directories(dir / "folder.onnx");
  std::ofstream(dir / "empty.onnx").close();
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before any session tries to read it.
  std::ofstream(dir / "text.onnx") << "this is not a model\n";
  // A well-formed protobuf message without an ONNX graph.
  std::ofstream(dir / "proto.onnx", std::ios::binary) << std::string("\x08\x07\x12\x03" "abc", 7);

  const std::vector<std::pair<std::string, std::string>> table = {
      {"missing.onnx", "model file " + (dir / "missing.onnx").string() + " does not exist"},
      {"folder.onnx", "model file " + (dir / "folder.onnx").string() + " is a directory"},
      {"empty.onnx", "model file " + (dir / "empty.onnx").string() + " is empty"},
      {"text.onnx", "model file " + (dir / "text.onnx").string() + " is not an ONNX model: it is not a protobuf message"},
      {"proto.onnx", "model file " + (dir / "proto.onnx").string() + " is not an ONNX model: it has no ONNX version or no graph"},
  };
  for (const auto& [file, text] : table) {
    auto session = inf::create_session(dir / file, {});
    ASSERT_FALSE(session.has_value()) << file;
    EXPECT_EQ(session.error().kind, error::ErrorKind::Internal);
    EXPECT_EQ(session.error().text, text);
  }
}

TEST(InferenceErrors, RunRefusesInputsAndOutputsTheModelDoesNotHave) {
  auto session = open("lr_asd.onnx");
  // Valid inputs for a single frame. The variants below each break one property: bytes has the
  // right shape but the wrong element type, flat has the right type and the same 12544 values but
  // the wrong rank.
  auto audio = *inf::float_tensor({1, 4, 13}, std::vector<float>(52, 0.0f));
  auto video = *inf::float_tensor({1, 1, 112, 112}, std::vector<float>(12544, 0.0f));
  auto bytes = *inf::byte_tensor({1, 1, 112, 112}, std::vector<std::uint8_t>(12544, 0));
  auto flat = *inf::float_tensor({1, 12544}, std::vector<float>(12544, 0.0f));
  // An empty outputs list asks for all outputs, so those cases can fail only because of their
  // inputs.
  struct Case {
    std::vector<inf::NamedTensor> inputs;
    std::vector<std::string> outputs;
    std::string text;
  };
  const std::vector<Case> table = {
      {{{"audioFeature", audio}}, {}, "missing input 'videoFeature'"},
      {{{"audioFeature", audio}, {"videoFeature", video}, {"extra", audio}}, {},
       "'extra' is not an input of the model; its inputs are [audioFeature, videoFeature]"},
      {{{"audioFeature", audio}, {"videoFeature", bytes}}, {},
       "input 'videoFeature' is tensor(uint8), the model expects tensor(float)"},
      {{{"audioFeature", audio}, {"videoFeature", flat}}, {},
       "input 'videoFeature' has shape [1,12544], the model expects [1,T,112,112]"},
      {{{"audioFeature", audio}, {"videoFeature", video}}, {"scores"},
       "'scores' is not an output of the model; its outputs are [speaking_score]"},
  };
  for (const auto& c : table) {
    auto result = inf::run(session, c.inputs, c.outputs);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().text, c.text);
  }
  // The session stays usable after refused runs.
  std::vector<inf::NamedTensor> good{{"audioFeature", audio}, {"videoFeature", video}};
  EXPECT_TRUE(inf::run(session, good).has_value());
}

TEST(InferenceTensors, CountsMustMatchAndFloatsAreReadOnlyFromFloatTensors) {
  // The shape calls for 2 * 3 = 6 values and gets 5, which must be an error and not a padded
  // tensor.
  auto short_tensor = inf::float_tensor({2, 3}, std::vector<float>(5, 0.0f));
  ASSERT_FALSE(short_tensor.has_value());
  EXPECT_EQ(short_tensor.error().text, "a tensor of shape [2,3] needs 6 values, got 5");
  auto bytes = inf::byte_tensor({1, 4}, {1, 2, 3, 4});
  ASSERT_TRUE(bytes.has_value());
  auto as_floats = inf::float_values(*bytes);
  ASSERT_FALSE(as_floats.has_value());
  EXPECT_EQ(as_floats.error().text, "tensor is tensor(uint8), expected tensor(float)");
}

TEST(InferenceGpu, TheGpuAttemptFailsOrSucceedsAsSimulated) {
  // append_gpu() only prepares the options and succeeds here before any simulation is set. The
  // attempt itself happens in create_session(), which is where the simulated outcome appears.
  inf::SessionOptions options;
  ASSERT_TRUE(inf::append_gpu(options).has_value());
  inf::simulate_gpu(inf::GpuSimulation::Fail, "device lost");
  auto failed = inf::create_session(models() / "voice_gender_ecapa_16k.onnx", options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "device lost");

  inf::simulate_gpu(inf::GpuSimulation::Succeed);
  auto session = inf::create_session(models() / "voice_gender_ecapa_16k.onnx", options);
  // Switched off before the assertion that follows, because a failed ASSERT leaves the test at
  // once and the simulation would carry over into later tests.
  inf::simulate_gpu(inf::GpuSimulation::Off);
  ASSERT_TRUE(session.has_value()) << session.error().text;
  EXPECT_EQ(session->device, inf::Device::Gpu);
  std::vector<inf::NamedTensor> inputs{{"signal", *inf::float_tensor({1, 512}, std::vector<float>(512, 0.25f))}};
  auto outputs = inf::run(*session, inputs);
  ASSERT_TRUE(outputs.has_value()) << outputs.error().text;
  EXPECT_EQ((*outputs)[0].shape, (std::vector<std::int64_t>{1, 2}));
}

// The detector's sessions at a given thread count, and its recorded input.
struct DetectorRuns {
  // Members are initialised in declaration order, and inputs is built from expected, so expected
  // has to stay first.
  test_models::Expected expected = test_models::read_expected(models() / "face_detection_yunet_2023mar_dynamic.onnx");
  std::vector<inf::NamedTensor> inputs = inputs_of(expected);
  std::vector<std::string> names{"bbox_8"};

  // Opens a new session on each call and works on its own copy of the options. Being const, it can
  // be called from several threads on one shared DetectorRuns.
  inf::Session open_with(unsigned threads) const {
    auto o = with_overrides(expected.overrides);
    o.intra_threads = threads;
    return open("face_detection_yunet_2023mar_dynamic.onnx", o);
  }
  bool run(inf::Session& session) const { return inf::run(session, inputs, names).has_value(); }
};

TEST(InferenceThreads, EachRunAppliesItsSessionsThreadCountAndMixedCountsRunTogetherSafely) {
  const DetectorRuns detector;
  // Element 17 of the flattened [1,N8,4] output is row 4, column 1, counting from 0. The recorded
  // value serves as reference for all the runs below.
  const double wanted = detector.expected.outputs.at("bbox_8").data[17];
  auto three = detector.open_with(3);
  ASSERT_TRUE(detector.run(three));
  // The count is a setting of the OpenCV library, not of the session, so it can be read back after
  // the run.
  EXPECT_EQ(cv::getNumThreads(), 3);

  std::vector<std::thread> workers;
  std::atomic<int> wrong{0};
  for (unsigned t = 0; t < 4; ++t) {
    // t is captured by value because the loop keeps changing it. The rest is shared by reference
    // and outlives the threads, which are joined before the test ends.
    workers.emplace_back([&, t] {
      // The workers use 1, 2, 1 and 2 threads, so runs that need different counts overlap. Failed
      // runs and wrong values both go into one atomic counter, which is checked after the join.
      auto session = detector.open_with(1 + t % 2);
      for (int i = 0; i < 10; ++i) {
        auto out = inf::run(session, detector.inputs, detector.names);
        if (!out || std::abs((*out)[0].floats[17] - wanted) > 1e-4) ++wrong;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrong.load(), 0);
}

// OpenCV work beside the runs (a frame resized while another worker's run
// starts) keeps the thread count it began with: changing the count tears
// down the pool that work runs on, which crashed the faces workers.
TEST(InferenceThreads, ARunNeedingAnotherCountWaitsForOpenCvWorkInHand) {
  const DetectorRuns detector;
  // Sets the count to 3 first, so the other session, which needs 1, has a change to make.
  auto three = detector.open_with(3);
  ASSERT_TRUE(detector.run(three));
  ASSERT_EQ(cv::getNumThreads(), 3);

  // Held in an optional so that the work can be ended at a chosen point by reset(), before the end
  // of the scope.
  std::optional<inf::OpenCvWork> work(std::in_place);
  std::atomic<bool> ran{false};
  std::thread other([&] {
    auto one = detector.open_with(1);
    ran = detector.run(one);
  });
  bool changed = false;
  // Watches for up to 50 * 10 ms, half a second, and stops at the first change, so the other
  // thread has time to reach its run.
  for (int i = 0; i < 50 && !changed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    changed = cv::getNumThreads() != 3;
  }
  EXPECT_FALSE(changed) << "the count changed under the work in hand";
  EXPECT_FALSE(ran.load());
  // Must come before join(): the other run waits for this work to end, so joining first would
  // block forever.
  work.reset();
  other.join();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(cv::getNumThreads(), 1);
}

TEST(InferenceLogging, ProfilingLogsEachRunPerLayerThroughTheCallback) {
  // Declared before the session because the callback keeps a reference to it and may be called for
  // as long as the session exists.
  std::vector<std::string> lines;
  inf::SessionOptions options;
  options.profiling = true;
  // The per-layer lines are logged at Verbose, so a higher threshold would leave only the summary
  // of the run.
  options.log_severity = inf::LogSeverity::Verbose;
  options.log = [&](inf::LogSeverity s, std::string_view category, std::string_view message) {
    lines.push_back(std::string(inf::severity_name(s)) + "/" + std::string(category) + " " + std::string(message));
  };
  auto session = open("voice_gender_ecapa_16k.onnx", options);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("Info/session opened ")) << lines[0];
  // Drops the lines from opening the session, so that index 0 below is the first line of the run.
  lines.clear();
  std::vector<inf::NamedTensor> inputs{{"signal", *inf::float_tensor({1, 512}, std::vector<float>(512, 0.5f))}};
  ASSERT_TRUE(inf::run(session, inputs).has_value());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Info/profile run of voice_gender_ecapa_16k.onnx took ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Verbose/profile layer ")) << lines[1];
}
