#pragma once
// The one place that turns a model file into an inference session: session
// options (full optimisation, intra-op threads, pinned free dimensions,
// verbose logging on request), the GPU attempt with its fallback to the CPU
// and the device lines, plus the reader of every on/off environment switch.
//
// Nothing here changes the process environment: sessions open on worker
// threads while other threads read it, and on Linux no library folder needs
// to be put on a search path (the inference layer loads nothing from the
// assets tree).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "json/record.hpp"
#include "platform/inference.hpp"

namespace config::ort {

// True when the variable is set and its value, trimmed and with ASCII letters
// lower-cased, is exactly "1", "yes" or "true". Reads the environment on
// every call.
bool env_flag(std::string_view name);
// The same rule applied to a value.
bool flag_is_on(std::string_view value);

// The device a session runs on; stored per inference stage by calibration.
enum class InferenceProvider : std::uint8_t { Gpu = 0, Cpu = 1 };
std::string_view provider_name(InferenceProvider provider);  // "gpu", "cpu"
// Exactly "gpu" or "cpu"; anything else is nothing.
std::optional<InferenceProvider> provider_from_name(std::string_view name);

// Stored as the string "gpu" or "cpu"; any other string is an unknown variant.
constexpr auto describe_json(const InferenceProvider*) {
  using namespace json::record;
  return enumeration<InferenceProvider>("InferenceProvider", name(InferenceProvider::Gpu, "gpu"),
                                        name(InferenceProvider::Cpu, "cpu"));
}

// What the caller asks for. Chosen and Try behave alike here.
enum class GpuMode : std::uint8_t {
  Chosen = 0,   // calibration or a force switch chose the GPU
  Try = 1,      // no choice made: try the GPU
  CpuOnly = 2,  // the stage's disable switch is set or calibration chose the CPU
};

using DimensionOverride = platform::inference::DimensionOverride;
using Session = platform::inference::Session;

struct OpenedSession {
  Session session;
  InferenceProvider provider = InferenceProvider::Cpu;
};

// One-time process state. The application uses process_state(); tests make
// their own to watch the lines and the record from a clean start.
struct ProcessState {
  std::once_flag log_level_once;
  // Where the first session that tried the GPU ended up: -1 not yet, 0 GPU,
  // 1 fell back to the CPU. Set once, never changed.
  std::atomic<int> first_gpu_outcome{-1};
  // Receives every line this module prints (one line, no newline);
  // standard error when unset.
  std::function<void(std::string_view)> print;
};
ProcessState& process_state();

// Session options: full graph optimisation, the thread count when given, the
// pinned dimensions in order; with BROLVEK_ORT_PROFILE on, verbose logging
// through log_callback and timed runs.
error::Result<platform::inference::SessionOptions> session_builder(std::optional<unsigned> intra_threads,
                                                                   std::span<const DimensionOverride> overrides,
                                                                   ProcessState& state = process_state());

// Opens the model on the GPU with a fallback to the CPU (or on the CPU only
// for CpuOnly). The error is the runtime's; callers wrap it in their stage's
// error ("onnxruntime: {}").
error::Result<OpenedSession> open_session(const std::filesystem::path& model, std::optional<unsigned> intra_threads,
                                          GpuMode mode, std::span<const DimensionOverride> overrides,
                                          ProcessState& state = process_state());

// Prints one runtime log message as "ort[{severity}/{category}] {message}".
void log_callback(ProcessState& state, platform::inference::LogSeverity severity, std::string_view category,
                  std::string_view message);

// Raises the runtime's process-wide log level to verbose, once.
void raise_log_level_once(ProcessState& state = process_state());

// The process-wide record of the first session that tried the GPU. Nothing
// until such a session was opened; read without blocking from any thread.
std::optional<bool> gpu_fell_back(const ProcessState& state = process_state());
// The same record, read as "the GPU could not be used".
std::optional<bool> gpu_unavailable(const ProcessState& state = process_state());
// The same record, read as the device that first session ended up on.
std::optional<InferenceProvider> inference_device(const ProcessState& state = process_state());

}  // namespace config::ort
