#pragma once
// Neural-network sessions on OpenCV's DNN module: options, a session opened
// from an ONNX model file, its input and output lists, float and byte tensors,
// runs with named inputs returning named outputs, a logging callback and the
// GPU attempt (OpenCV's OpenCL target).
//
// Threads: OpenCV has one process-wide worker-thread count. Each run applies
// its session's intra-op count for the duration of the run; runs that want
// the same count proceed together, a run that wants a different count waits
// until those have finished (and holds back new ones so it is not starved).
//
// Failures are `error::AppError` values of kind Internal whose text is the
// runtime's own description; callers wrap it in their stage's error.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "platform/onnx_model.hpp"

namespace platform::inference {

using onnx_model::Dim;
using onnx_model::ElementType;
using onnx_model::TensorInfo;

enum class GraphOptimization { Disabled, Basic, Extended, All };

enum class LogSeverity { Verbose = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };
// "Verbose", "Info", "Warning", "Error", "Fatal".
std::string_view severity_name(LogSeverity severity);

// Receives the session's log messages: severity, category, message.
using LogFunction = std::function<void(LogSeverity, std::string_view, std::string_view)>;

struct DimensionOverride {
  std::string name;
  std::int64_t value = 0;
  bool operator==(const DimensionOverride&) const = default;
};

struct SessionOptions {
  GraphOptimization optimization = GraphOptimization::Basic;
  std::optional<unsigned> intra_threads;       // unset or 0: the runtime's default
  std::vector<DimensionOverride> free_dimension_overrides;  // pinned symbolic dimensions
  bool memory_pattern = true;                  // kept for parity; OpenCV plans its own buffers
  bool profiling = false;                      // time every run and log it per layer
  LogSeverity log_severity = LogSeverity::Warning;  // messages below it are dropped
  int log_verbosity = 0;
  LogFunction log;                             // unset: standard error
  bool gpu = false;                            // try the OpenCL target (see append_gpu)
};

// Sets the process's default log severity (sessions without their own
// function log through it) and OpenCV's own log level.
void set_global_log_severity(LogSeverity severity);

// Registers the GPU attempt: the session will be created on OpenCL. Fails
// only when OpenCV was built without OpenCL support at all.
error::Result<void> append_gpu(SessionOptions& options);

enum class Device { Cpu, Gpu };

struct Tensor {
  ElementType type = ElementType::Float;
  std::vector<std::int64_t> shape;
  std::vector<float> floats;          // type Float
  std::vector<std::uint8_t> bytes;    // type UInt8
};

// Tensors from a shape and values in row-major order; the count must match.
error::Result<Tensor> float_tensor(std::vector<std::int64_t> shape, std::vector<float> values);
error::Result<Tensor> byte_tensor(std::vector<std::int64_t> shape, std::vector<std::uint8_t> values);
// The values of a float tensor, or the runtime's description of the mismatch.
error::Result<std::span<const float>> float_values(const Tensor& tensor);
std::int64_t element_count(const std::vector<std::int64_t>& shape);

struct NamedTensor {
  std::string name;
  Tensor tensor;
};

struct SessionState;  // the network and its lock; defined by the implementation

// An open model. Used by one run at a time; may move between threads.
struct Session {
  std::filesystem::path model;
  Device device = Device::Cpu;
  std::vector<TensorInfo> inputs;    // model order, pinned dimensions filled in
  std::vector<TensorInfo> outputs;   // model order
  std::unique_ptr<SessionState> state;

  Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();
};

// Opens the model file. A missing, empty or non-ONNX file fails with a text
// that names the file. With options.gpu, fails when no OpenCL GPU can run it
// (the caller decides whether to fall back).
error::Result<Session> create_session(const std::filesystem::path& model, const SessionOptions& options);

// Runs the model. `output_names` empty means every output in model order;
// the result holds the outputs in the order asked for.
error::Result<std::vector<Tensor>> run(Session& session, std::span<const NamedTensor> inputs,
                                       std::span<const std::string> output_names = {});

// Held around OpenCV work outside `run` (resizing, colour conversion, a
// cascade search) on a thread that may run beside sessions: OpenCV's thread
// count is process-wide, and changing it for a run tears down the worker pool
// such work is using, which crashes it. A run that needs another count waits
// until no such work is in hand; the work waits while such a run is queued.
class OpenCvWork {
 public:
  OpenCvWork();
  ~OpenCvWork();
  OpenCvWork(const OpenCvWork&) = delete;
  OpenCvWork& operator=(const OpenCvWork&) = delete;
};

// Test hook for the GPU attempt on machines without one: Fail makes it fail
// with `reason`; Succeed makes it report the GPU while computing on the CPU.
enum class GpuSimulation { Off, Fail, Succeed };
void simulate_gpu(GpuSimulation mode, std::string reason = {});

}  // namespace platform::inference
