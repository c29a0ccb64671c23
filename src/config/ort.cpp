/*
 * Builds session options, opens a model on the GPU or the CPU, and keeps a shared record of how
 * the first GPU attempt ended. For CpuOnly, open_session goes straight to open_on_cpu; otherwise
 * it tries the GPU and, if creating the session fails, starts again on the CPU. The outcome enters
 * ProcessState through one atomic exchange, and gpu_fell_back and the queries built on it read it
 * from there. Lines for the user pass through print, to the state's sink or standard error.
 */
#include "config/ort.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "error/try.hpp"

namespace config::ort {
namespace {

namespace inference = platform::inference;

// The GPU execution provider of this platform, as the device lines name it.
constexpr std::string_view kGpuProvider = "OpenCL";
constexpr std::string_view kCpuOnlyReason = "GPU off for this stage (env flag or calibration)";

// kUnset must equal the initial value of first_gpu_outcome, or the first exchange could never
// succeed.
enum Outcome : int { kUnset = -1, kOnGpu = 0, kFellBack = 1 };

void print(ProcessState& state, const std::string& line) {
  // No lock is held here, so a sink shared by several worker threads must accept concurrent calls.
  if (state.print) {
    state.print(line);
    return;
  }
  // One write for the text and its newline: sessions open on several worker
  // threads, and two writes let another thread's line fall in between.
  const std::string whole = line + '\n';
  // A write may take only part of the line; the loop resumes at `done`, retries after a signal,
  // and drops the rest on any other failure.
  std::size_t done = 0;
  while (done < whole.size()) {
    const auto n = ::write(STDERR_FILENO, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\f\v";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // For "  yes\n" first is 2 and the last non-space is 4, so the length is 4 - 2 + 1 = 3.
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// "[(\"H\", 960), (\"W\", 960)]": the pinned dimensions as the profile line shows them.
std::string overrides_text(std::span<const DimensionOverride> overrides) {
  std::string text = "[";
  for (std::size_t i = 0; i < overrides.size(); ++i)
    text += fmt::format("{}(\"{}\", {})", i ? ", " : "", overrides[i].name, overrides[i].value);
  return text + "]";
}

// Records where the first session that tried the GPU ended up; true when this
// call was that first one.
bool record_first_outcome(ProcessState& state, Outcome outcome) {
  // Succeeds only while the value is still -1, so of several threads opening sessions at once
  // exactly one gets true and prints the device line.
  int expected = kUnset;
  return state.first_gpu_outcome.compare_exchange_strong(expected, outcome);
}

error::Result<OpenedSession> open_on_cpu(const std::filesystem::path& model, std::optional<unsigned> intra_threads,
                                         std::span<const DimensionOverride> overrides, ProcessState& state) {
  BROLVEK_TRY(options, session_builder(intra_threads, overrides, state));
  BROLVEK_TRY(session, inference::create_session(model, *options));
  return OpenedSession{std::move(*session), InferenceProvider::Cpu};
}

}  // namespace

bool flag_is_on(std::string_view value) {
  std::string lowered(trim(value));
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered == "1" || lowered == "yes" || lowered == "true";
}

bool env_flag(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr && flag_is_on(value);
}

// Both directions use the names of the JSON form, so the two never drift apart.
std::string_view provider_name(InferenceProvider provider) {
  // The null pointer only selects the describe_json overload by its type.
  for (const auto& n : describe_json(static_cast<const InferenceProvider*>(nullptr)).names) {
    if (n.value == provider) return n.text;
  }
  // Reached only for a value outside the name table, such as one cast from another integer.
  return {};
}

std::optional<InferenceProvider> provider_from_name(std::string_view name) {
  for (const auto& n : describe_json(static_cast<const InferenceProvider*>(nullptr)).names) {
    if (n.text == name) return n.value;
  }
  return std::nullopt;
}

ProcessState& process_state() {
  static ProcessState state;
  return state;
}

void log_callback(ProcessState& state, inference::LogSeverity severity, std::string_view category,
                  std::string_view message) {
  print(state, fmt::format("ort[{}/{}] {}", inference::severity_name(severity), category, message));
}

error::Result<inference::SessionOptions> session_builder(std::optional<unsigned> intra_threads,
                                                        std::span<const DimensionOverride> overrides,
                                                        ProcessState& state) {
  inference::SessionOptions options;
  options.optimization = inference::GraphOptimization::All;
  options.intra_threads = intra_threads;
  options.free_dimension_overrides.assign(overrides.begin(), overrides.end());
  if (env_flag("BROLVEK_ORT_PROFILE")) {
    if (!overrides.empty()) print(state, fmt::format("ort: pinned symbolic dims {}", overrides_text(overrides)));
    raise_log_level_once(state);
    options.log_severity = inference::LogSeverity::Verbose;
    options.log_verbosity = 1;
    options.profiling = true;
    // Holds the state by reference, so the state must outlive every copy of this callback.
    options.log = [&state](inference::LogSeverity severity, std::string_view category, std::string_view message) {
      log_callback(state, severity, category, message);
    };
  }
  return options;
}

error::Result<OpenedSession> open_session(const std::filesystem::path& model, std::optional<unsigned> intra_threads,
                                          GpuMode mode, std::span<const DimensionOverride> overrides,
                                          ProcessState& state) {
  if (mode == GpuMode::CpuOnly) {
    print(state, fmt::format("ort: inference on CPU EP ({})", kCpuOnlyReason));
    // This path leaves first_gpu_outcome alone: a session that never tried the GPU says nothing
    // about it.
    return open_on_cpu(model, intra_threads, overrides, state);
  }

  BROLVEK_TRY(options, session_builder(intra_threads, overrides, state));
  // Set for the GPU attempt only; the fallback builds fresh options, so neither this nor the GPU
  // provider carries over to the CPU session.
  options->memory_pattern = false;
  BROLVEK_TRY_VOID(inference::append_gpu(*options));

  auto on_gpu = inference::create_session(model, *options);
  if (on_gpu) {
    if (record_first_outcome(state, kOnGpu)) print(state, fmt::format("ort: inference on GPU EP ({})", kGpuProvider));
    return OpenedSession{std::move(*on_gpu), InferenceProvider::Gpu};
  }

  print(state, fmt::format("ort: GPU EP ({}) unavailable, falling back to CPU: {}", kGpuProvider, on_gpu.error().text));
  auto on_cpu = open_on_cpu(model, intra_threads, overrides, state);
  // Recorded only once the CPU session exists. If both attempts fail the record stays unset, and a
  // later session can still fill it.
  if (on_cpu && record_first_outcome(state, kFellBack)) print(state, "ort: inference on CPU EP");
  return on_cpu;
}

void raise_log_level_once(ProcessState& state) {
  // The flag belongs to the state while the level is process-wide, so a second ProcessState would
  // set it again.
  std::call_once(state.log_level_once, [] { inference::set_global_log_severity(inference::LogSeverity::Verbose); });
}

std::optional<bool> gpu_fell_back(const ProcessState& state) {
  int outcome = state.first_gpu_outcome.load();
  if (outcome == kUnset) return std::nullopt;
  return outcome == kFellBack;
}

std::optional<bool> gpu_unavailable(const ProcessState& state) { return gpu_fell_back(state); }

std::optional<InferenceProvider> inference_device(const ProcessState& state) {
  auto fell_back = gpu_fell_back(state);
  // No answer yet is passed on as nothing, not reported as the CPU.
  if (!fell_back) return std::nullopt;
  return *fell_back ? InferenceProvider::Cpu : InferenceProvider::Gpu;
}

}  // namespace config::ort
