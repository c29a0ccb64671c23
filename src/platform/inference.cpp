/*
 * Loads ONNX models into OpenCV's dnn module and runs them on named tensors, on the CPU or through
 * OpenCL. create_session reads and describes the file, pins free dimensions and builds the
 * network; run checks its inputs against that description, feeds the network and copies the
 * results into Tensors. OpenCV's thread count is shared by the process, so loading and forward
 * passes enter a common gate that changes the count only when nothing is inside. A session takes
 * one run at a time, and exceptions from loading or running come back as error results.
 */
#include "platform/inference.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <opencv2/core/ocl.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include "error/try.hpp"

namespace platform::inference {

// An atomic cannot be moved, so this state sits behind the pointer in Session and keeps its
// address when a Session moves. The session moved from is left with a null state, which run
// reports as not open.
struct SessionState {
  cv::dnn::Net net;
  SessionOptions options;
  std::atomic<bool> busy{false};
};

// These are defined after SessionState because deleting the state needs its full type.
Session::Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

namespace {

error::AppError runtime_error(std::string text) { return error::with_text(error::ErrorKind::Internal, std::move(text)); }

// ------------------------------------------------------------------ logging

std::atomic<LogSeverity> g_default_severity{LogSeverity::Warning};

// A message must pass the session's own level first. A callback then gets it whatever the global
// level is; that level filters only what goes to stderr.
void log(const SessionOptions& options, LogSeverity severity, std::string_view category, std::string_view message) {
  if (severity < options.log_severity) return;
  if (options.log) {
    options.log(severity, category, message);
    return;
  }
  if (severity < g_default_severity.load()) return;
  std::cerr << fmt::format("inference[{}/{}] {}\n", severity_name(severity), category, message);
}

// -------------------------------------------------------- GPU simulation

std::mutex g_gpu_mutex;
// The mode and its reason are read and written under g_gpu_mutex.
GpuSimulation g_gpu_mode = GpuSimulation::Off;
std::string g_gpu_reason;

// Why the GPU cannot be used, or nothing when it can.
std::optional<std::string> gpu_unusable(bool& simulated) {
  {
    // The lock ends with this block, so the OpenCL probe below does not hold up simulate_gpu. A
    // simulated success returns before the probe, which lets the GPU path be taken on a machine
    // without one.
    std::lock_guard lock(g_gpu_mutex);
    simulated = g_gpu_mode == GpuSimulation::Succeed;
    if (g_gpu_mode == GpuSimulation::Fail) return g_gpu_reason;
    if (simulated) return std::nullopt;
  }
  try {
    if (!cv::ocl::haveOpenCL()) return "no OpenCL runtime is available";
    cv::ocl::setUseOpenCL(true);
    const cv::ocl::Device& device = cv::ocl::Device::getDefault();
    // OpenCL's default device can be a CPU, so being available is not enough.
    if (!device.available() || !(device.type() & cv::ocl::Device::TYPE_GPU))
      return "no OpenCL GPU device is available";
  } catch (const cv::Exception& e) {
    return fmt::format("OpenCL could not be initialised: {}", e.what());
  }
  return std::nullopt;
}

// ------------------------------------------------------------ thread gate

// OpenCV's worker-thread count is process-wide: runs that need the same count
// share it; a run that needs another count waits until the current ones end.
// While someone waits, newcomers queue behind it so it cannot be starved.
class ThreadGate {
 public:
  void enter(int count) {
    std::unique_lock lock(mutex_);
    if (active_ > 0 && current_ == count && waiting_ == 0) {
      ++active_;
      return;
    }
    ++waiting_;
    changed_.wait(lock, [&] { return active_ == 0 || current_ == count; });
    --waiting_;
    // The count is changed under the lock and with active_ at 0, so no counted work sees it
    // change. With 4 set and a run that needs 8, this line is passed once leave has brought
    // active_ down to 0; a run that needs the current count just joins.
    if (active_ == 0 && current_ != count) {
      cv::setNumThreads(count);
      current_ = count;
    }
    ++active_;
    // leave wakes waiters only when the gate falls idle, so callers of enter_any, who wait for
    // waiting_ to reach 0, have to be woken here.
    if (waiting_ == 0) changed_.notify_all();
  }
  // OpenCV work at whatever count is set: counted like a run, so the count
  // is never changed under it; behind anyone waiting for another count.
  void enter_any() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ == 0; });
    ++active_;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (--active_ == 0) changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // No run asks for -1, so the first one through enter sets the count, even when it wants the
  // default. If work from enter_any is under way at that moment, the run first waits for it to
  // end.
  int current_ = -1;
  int active_ = 0;
  int waiting_ = 0;
};

ThreadGate& thread_gate() {
  static ThreadGate gate;
  return gate;
}

// OpenCV's own count before this layer first changed it: the runtime default.
int default_thread_count() {
  static const int count = std::max(1, cv::getNumThreads());
  return count;
}

int thread_count_for(const SessionOptions& options) {
  if (!options.intra_threads || *options.intra_threads == 0) return default_thread_count();
  // Unset and 0 both mean the default above; larger requests are capped, so 5000 becomes 1024 and
  // the value fits an int.
  return static_cast<int>(std::min<unsigned>(*options.intra_threads, 1024));
}

}  // namespace

// Holds the thread count still for the life of the object. A thread that keeps one must not call
// run on a session needing another count: enter would wait for active_ to reach 0, which this
// object prevents.
OpenCvWork::OpenCvWork() { thread_gate().enter_any(); }
OpenCvWork::~OpenCvWork() { thread_gate().leave(); }

namespace {

// Ties leave to the scope, so the gate is also left when the forward pass throws; a missed leave
// would block later runs that need another count.
struct GateEntry {
  explicit GateEntry(int count) { thread_gate().enter(count); }
  ~GateEntry() { thread_gate().leave(); }
  GateEntry(const GateEntry&) = delete;
  GateEntry& operator=(const GateEntry&) = delete;
};

// ------------------------------------------------------------- model file

error::Result<std::vector<std::uint8_t>> read_model_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code form keeps a file-system error from throwing; a path that cannot be examined is
  // reported as not existing.
  if (!std::filesystem::exists(path, ec)) return error::fail(runtime_error(fmt::format("model file {} does not exist", path.string())));
  if (std::filesystem::is_directory(path, ec))
    return error::fail(runtime_error(fmt::format("model file {} is a directory", path.string())));
  // Opening at the end makes tellg below return the file's size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return error::fail(runtime_error(fmt::format("cannot read model file {}: {}", path.string(), std::strerror(errno))));
  // One read of the whole file: a byte at a time took a third of a second
  // for a 20-MB network, in every worker that opened it.
  const auto size = static_cast<std::streamoff>(in.tellg());
  // This also catches the -1 that tellg gives on failure, before the size is used to allocate.
  if (size <= 0) return error::fail(runtime_error(fmt::format("model file {} is empty", path.string())));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size))
    return error::fail(runtime_error(fmt::format("cannot read model file {}", path.string())));
  return bytes;
}

// Gives named free dimensions the caller's fixed sizes: [batch, 3] with batch set to 1 becomes [1,
// 3]. Dimensions that already have a value, or have no name to match, are left alone, and if a
// name is listed twice the last value wins.
void pin_dimensions(std::vector<TensorInfo>& tensors, const std::vector<DimensionOverride>& overrides) {
  for (auto& tensor : tensors)
    for (auto& dim : tensor.shape) {
      if (dim.value || dim.symbol.empty()) continue;
      for (const auto& o : overrides)
        if (o.name == dim.symbol) dim.value = o.value;
    }
}

std::string names_text(const std::vector<TensorInfo>& tensors) {
  std::string text = "[";
  for (std::size_t i = 0; i < tensors.size(); ++i) text += (i ? ", " : "") + tensors[i].name;
  return text + "]";
}

const TensorInfo* find_tensor(const std::vector<TensorInfo>& tensors, std::string_view name) {
  for (const auto& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

// ------------------------------------------------------------------- runs

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "," : "") + std::to_string(shape[i]);
  return text + "]";
}

// Returns the text of the first mismatch, or nothing when the tensor fits. A declared type of
// Other accepts any tensor type.
std::optional<std::string> check_input(const TensorInfo& info, const Tensor& tensor) {
  if (info.type != ElementType::Other && tensor.type != info.type)
    return fmt::format("input '{}' is {}, the model expects {}", info.name, onnx_model::type_name(tensor.type),
                       onnx_model::type_name(info.type));
  for (auto d : tensor.shape)
    if (d <= 0 || d > std::numeric_limits<int>::max())
      return fmt::format("input '{}' has shape {}, whose dimensions must be positive", info.name, shape_text(tensor.shape));
  // An empty declared shape sets no limit on rank; otherwise the ranks must agree, which also
  // keeps the index into tensor.shape in the next loop within range.
  if (!info.shape.empty() && info.shape.size() != tensor.shape.size())
    return fmt::format("input '{}' has shape {}, the model expects {}", info.name, shape_text(tensor.shape),
                       onnx_model::shape_text(info.shape));
  for (std::size_t i = 0; i < info.shape.size(); ++i)
    if (info.shape[i].value && *info.shape[i].value > 0 && *info.shape[i].value != tensor.shape[i])
      return fmt::format("input '{}' has shape {}, the model expects {} (dimension {} must be {})", info.name,
                         shape_text(tensor.shape), onnx_model::shape_text(info.shape), i, *info.shape[i].value);
  return std::nullopt;
}

// Wraps the tensor's values without copying them, so the Mat must not outlive the tensor. The
// tensor has to hold as many values as its shape calls for, which float_tensor and byte_tensor
// check when they build one.
cv::Mat as_blob(const Tensor& tensor) {
  std::vector<int> sizes(tensor.shape.begin(), tensor.shape.end());
  // A scalar has no dimensions; it is passed as a single element of shape [1].
  if (sizes.empty()) sizes.push_back(1);
  if (tensor.type == ElementType::UInt8)
    return cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_8U, const_cast<std::uint8_t*>(tensor.bytes.data()));
  return cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_32F, const_cast<float*>(tensor.floats.data()));
}

// OpenCV may report an output with another rank than the model declares
// (a [N] vector as [N,1]); keep the declared rank when the sizes agree.
std::vector<std::int64_t> output_shape(const TensorInfo& info, const cv::Mat& mat) {
  std::vector<std::int64_t> actual;
  for (int i = 0; i < mat.dims; ++i) actual.push_back(mat.size[i]);
  if (info.shape.empty() || info.shape.size() == actual.size()) return actual;
  // Solves for at most one free dimension from the element count. Declared [free, 4] and reported
  // as [3, 4, 1], the output has 12 elements and known is 4, so the free size is 3 and the result
  // is [3, 4].
  std::int64_t known = 1;
  int unknown = -1;
  for (std::size_t i = 0; i < info.shape.size(); ++i) {
    if (info.shape[i].value && *info.shape[i].value > 0) {
      known *= *info.shape[i].value;
    } else if (unknown < 0) {
      unknown = static_cast<int>(i);
    } else {
      // With two free dimensions the element count no longer fixes either one, so the reported
      // shape stands.
      return actual;
    }
  }
  auto total = static_cast<std::int64_t>(mat.total());
  // Ten elements do not divide by a known product of 4, and without a free dimension the product
  // must equal the total; in such cases the reported shape is kept.
  if (known <= 0 || total % known != 0 || (unknown < 0 && total != known)) return actual;
  std::vector<std::int64_t> declared;
  for (const auto& d : info.shape) declared.push_back(d.value && *d.value > 0 ? *d.value : total / known);
  return declared;
}

Tensor to_tensor(const TensorInfo& info, const cv::Mat& mat) {
  // The loops below walk the values as one flat array, so a Mat with gaps between its rows is
  // first cloned into a continuous one.
  cv::Mat values = mat.isContinuous() ? mat : mat.clone();
  Tensor t;
  t.shape = output_shape(info, values);
  const float* data = values.ptr<float>();
  if (info.type == ElementType::UInt8) {
    t.type = ElementType::UInt8;
    t.bytes.reserve(values.total());
    // The network's output is read as floats and turned back into bytes by rounding and clamping:
    // 254.6 becomes 255, 300 becomes 255 and -2 becomes 0.
    for (std::size_t i = 0; i < values.total(); ++i) t.bytes.push_back(cv::saturate_cast<std::uint8_t>(data[i]));
  } else {
    t.floats.assign(data, data + values.total());
  }
  return t;
}

void log_profile(const Session& session, double millis) {
  const SessionOptions& options = session.state->options;
  log(options, LogSeverity::Info, "profile", fmt::format("run of {} took {:.3f} ms", session.model.filename().string(), millis));
  // Layer timings are gathered only for a session that logs at Verbose.
  if (options.log_severity > LogSeverity::Verbose) return;
  std::vector<double> timings;
  session.state->net.getPerfProfile(timings);
  auto names = session.state->net.getLayerNames();
  // OpenCV reports ticks: at 1,000,000,000 ticks a second, 2,500,000 of them are 2.5 ms.
  double tick_ms = 1000.0 / cv::getTickFrequency();
  for (std::size_t i = 0; i < timings.size() && i < names.size(); ++i)
    log(options, LogSeverity::Verbose, "profile", fmt::format("layer {}: {:.3f} ms", names[i], timings[i] * tick_ms));
}

// Marks the session busy for one run; a second concurrent run is refused.
struct BusyFlag {
  // exchange sets the flag and returns its old value in one atomic step, so of two runs starting
  // together just one finds it false and takes it.
  explicit BusyFlag(std::atomic<bool>& flag) : flag_(flag), taken_(!flag.exchange(true)) {}
  ~BusyFlag() {
    // A refused run must leave the flag alone, or it would open the session to a third run while
    // the first is still going.
    if (taken_) flag_.store(false);
  }
  bool taken() const { return taken_; }
  std::atomic<bool>& flag_;
  bool taken_;
};

}  // namespace

std::string_view severity_name(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::Verbose: return "Verbose";
    case LogSeverity::Info: return "Info";
    case LogSeverity::Warning: return "Warning";
    case LogSeverity::Error: return "Error";
    case LogSeverity::Fatal: return "Fatal";
  }
  return "Info";
}

// Sets two levels: the one log applies to stderr output, and OpenCV's own.
void set_global_log_severity(LogSeverity severity) {
  g_default_severity.store(severity);
  using cv::utils::logging::LogLevel;
  // Indexed by the number of the severity, so the entries must stand in the order of LogSeverity's
  // values.
  static constexpr LogLevel levels[] = {LogLevel::LOG_LEVEL_VERBOSE, LogLevel::LOG_LEVEL_INFO, LogLevel::LOG_LEVEL_WARNING,
                                        LogLevel::LOG_LEVEL_ERROR, LogLevel::LOG_LEVEL_FATAL};
  cv::utils::logging::setLogLevel(levels[static_cast<int>(severity)]);
}

// Only records the wish; create_session finds out whether a GPU can be used, and that is where a
// failure shows.
error::Result<void> append_gpu(SessionOptions& options) {
  options.gpu = true;
  return {};
}

// Takes effect for sessions created afterwards, since create_session is where the mode is
// consulted; open sessions keep their target.
void simulate_gpu(GpuSimulation mode, std::string reason) {
  std::lock_guard lock(g_gpu_mutex);
  g_gpu_mode = mode;
  g_gpu_reason = std::move(reason);
}

std::int64_t element_count(const std::vector<std::int64_t>& shape) {
  std::int64_t n = 1;
  for (auto d : shape) {
    // Dividing first finds an overflow before it happens, and the d > 0 test avoids dividing by
    // zero. An empty shape counts 1, [2, 0, 3] counts 0, and a negative size or a product too
    // large for 64 bits gives -1.
    if (d < 0 || (d > 0 && n > std::numeric_limits<std::int64_t>::max() / d)) return -1;
    n *= d;
  }
  return n;
}

namespace {
template <class T>
error::Result<Tensor> make_tensor(ElementType type, std::vector<std::int64_t> shape, std::vector<T> values) {
  auto n = element_count(shape);
  // The sign is tested before the cast, which would turn -1 into a huge count.
  if (n < 0 || static_cast<std::uint64_t>(n) != values.size())
    return error::fail(runtime_error(fmt::format("a tensor of shape {} needs {} values, got {}", shape_text(shape),
                                                 n < 0 ? std::string("a valid count of") : std::to_string(n), values.size())));
  Tensor t;
  t.type = type;
  t.shape = std::move(shape);
  // T selects which of the two vectors is filled. as_blob picks the vector by the tensor's type,
  // so type and T must agree.
  if constexpr (std::is_same_v<T, float>) t.floats = std::move(values);
  else t.bytes = std::move(values);
  return t;
}
}  // namespace

error::Result<Tensor> float_tensor(std::vector<std::int64_t> shape, std::vector<float> values) {
  return make_tensor(ElementType::Float, std::move(shape), std::move(values));
}

error::Result<Tensor> byte_tensor(std::vector<std::int64_t> shape, std::vector<std::uint8_t> values) {
  return make_tensor(ElementType::UInt8, std::move(shape), std::move(values));
}

// The span points into the tensor, so it is valid only while the tensor lives and its values are
// not resized.
error::Result<std::span<const float>> float_values(const Tensor& tensor) {
  if (tensor.type != ElementType::Float)
    return error::fail(runtime_error(fmt::format("tensor is {}, expected {}", onnx_model::type_name(tensor.type),
                                                 onnx_model::type_name(ElementType::Float))));
  return std::span<const float>(tensor.floats);
}

error::Result<Session> create_session(const std::filesystem::path& model, const SessionOptions& options) {
  BROLVEK_TRY(bytes, read_model_file(model));
  onnx_model::ParseFailure why;
  // The file is described apart from OpenCV because the declared names, types and shapes are what
  // run checks against and what output_shape restores.
  auto description = onnx_model::describe(*bytes, why);
  if (!description)
    return error::fail(runtime_error(fmt::format("model file {} is not an ONNX model: {}", model.string(), why.reason)));

  Session session;
  session.model = model;
  session.inputs = std::move(description->inputs);
  session.outputs = std::move(description->outputs);
  // Pinning happens before the session is handed out, so check_input holds callers to the pinned
  // input sizes and output_shape has fewer unknowns to solve.
  pin_dimensions(session.inputs, options.free_dimension_overrides);
  pin_dimensions(session.outputs, options.free_dimension_overrides);
  session.state = std::make_unique<SessionState>();
  session.state->options = options;

  bool simulated = false;
  if (options.gpu) {
    // The GPU is checked before the network is built, so an unusable one fails the call instead of
    // falling back to the CPU.
    if (auto why_not = gpu_unusable(simulated)) return error::fail(runtime_error(*why_not));
    session.device = Device::Gpu;
  }
  try {
    auto& net = session.state->net;
    // Counted in the gate until the try block ends, by success or exception, so no run changes the
    // thread count during loading.
    const OpenCvWork loading;
    net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    // A simulated GPU session runs on the CPU target, though its device still says Gpu.
    net.setPreferableTarget(options.gpu && !simulated ? cv::dnn::DNN_TARGET_OPENCL : cv::dnn::DNN_TARGET_CPU);
    net.enableFusion(options.optimization != GraphOptimization::Disabled);
    if (net.empty()) return error::fail(runtime_error(fmt::format("model file {} holds no network", model.string())));
  } catch (const cv::Exception& e) {
    return error::fail(runtime_error(fmt::format("model file {} could not be loaded: {}", model.string(), e.what())));
  }
  log(options, LogSeverity::Info, "session",
      fmt::format("opened {} on {}: inputs {}, outputs {}", model.string(), session.device == Device::Gpu ? "OpenCL" : "CPU",
                  names_text(session.inputs), names_text(session.outputs)));
  for (const auto& o : options.free_dimension_overrides)
    log(options, LogSeverity::Verbose, "session", fmt::format("free dimension {} pinned to {}", o.name, o.value));
  return session;
}

error::Result<std::vector<Tensor>> run(Session& session, std::span<const NamedTensor> inputs,
                                       std::span<const std::string> output_names) {
  if (!session.state) return error::fail(runtime_error("the session is not open"));
  // Taken before the checks and held until run returns, so the network and its results belong to
  // this call alone throughout.
  BusyFlag busy(session.state->busy);
  if (!busy.taken()) return error::fail(runtime_error("the session is already running"));

  for (const auto& given : inputs) {
    const TensorInfo* info = find_tensor(session.inputs, given.name);
    if (!info)
      return error::fail(runtime_error(fmt::format("'{}' is not an input of the model; its inputs are {}", given.name,
                                                   names_text(session.inputs))));
    if (auto problem = check_input(*info, given.tensor)) return error::fail(runtime_error(*problem));
  }
  // The loop above rejects unknown or ill-fitting inputs; this one finds declared inputs that were
  // not given.
  for (const auto& expected : session.inputs) {
    bool given = false;
    for (const auto& t : inputs) given = given || t.name == expected.name;
    if (!given) return error::fail(runtime_error(fmt::format("missing input '{}'", expected.name)));
  }

  // Points into session.outputs, which must not change during the run. An empty request means
  // every declared output in model order; otherwise the caller's order is kept.
  std::vector<const TensorInfo*> wanted;
  std::vector<cv::String> names;
  if (output_names.empty()) {
    for (const auto& o : session.outputs) wanted.push_back(&o);
  } else {
    for (const auto& name : output_names) {
      const TensorInfo* info = find_tensor(session.outputs, name);
      if (!info)
        return error::fail(runtime_error(fmt::format("'{}' is not an output of the model; its outputs are {}", name,
                                                     names_text(session.outputs))));
      wanted.push_back(info);
    }
  }
  // Built in the same order as wanted, so results[i] belongs to wanted[i] below.
  for (const auto* o : wanted) names.push_back(o->name);

  std::vector<cv::Mat> results;
  // The clock starts before the gate, so the profiled time includes setting the inputs and any
  // wait for another thread count.
  auto started = std::chrono::steady_clock::now();
  try {
    auto& net = session.state->net;
    for (const auto& given : inputs) net.setInput(as_blob(given.tensor), given.name);
    // Entered after the inputs are set and left at the end of the try block, so copying the
    // results does not hold up runs that need another count.
    GateEntry gate(thread_count_for(session.state->options));
    net.forward(results, names);
  } catch (const cv::Exception& e) {
    return error::fail(runtime_error(fmt::format("run of {} failed: {}", session.model.filename().string(), e.what())));
  }
  if (session.state->options.profiling)
    log_profile(session, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());

  std::vector<Tensor> outputs;
  // The values are copied while busy still holds the session, so no other run can replace them
  // midway.
  for (std::size_t i = 0; i < wanted.size() && i < results.size(); ++i) outputs.push_back(to_tensor(*wanted[i], results[i]));
  return outputs;
}

}  // namespace platform::inference
