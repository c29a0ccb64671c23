/*
 * Picks the H.264 encoder by asking an ffmpeg program for its encoder and filter listings, then
 * test-encoding one frame with each listed hardware encoder until one passes. encoder_choice holds
 * the answer for the process and gets it from detect_encoders, which hands the tool path and the
 * stored memory path to detect_encoders_with. Failed tests are loaded from the memory file before
 * the tests begin and saved after each new failure. The memory path has to be set before the first
 * encoder_choice call, because a kept choice is not detected again. A cancel during detection
 * keeps its results out of both the file and the kept choice.
 */
#include "clients/ffmpeg_encoders.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "clients/ffmpeg_tool.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "config/ort.hpp"
#include "json/record.hpp"

namespace clients::ffmpeg {

constexpr auto describe_json(const ProbeMemory*) {
  using namespace json::record;
  return record<ProbeMemory>("ProbeMemory", field("ffmpeg", &ProbeMemory::ffmpeg),
                             field("failed", &ProbeMemory::failed).or_default());
}

namespace {

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The remembered failures still standing for this ffmpeg build; an unreadable
// file or another build counts as nothing remembered.
ProbeMemory load_memory(const std::filesystem::path& path, const std::string& identity, std::int64_t now) {
  // Built with the current identity and no failures, so each early return below gives a memory
  // that can be filled and saved as it is.
  ProbeMemory kept{identity, {}};
  auto bytes = config::artifacts::read_bytes(path);
  if (!bytes || !*bytes) return kept;
  auto stored = json::record::read<ProbeMemory>(**bytes);
  if (!stored || stored->ffmpeg != identity) return kept;
  // Failures dated in the future, as after the clock was set back, are dropped; otherwise they
  // would stand for longer than a week. With the limit of 604800 seconds, a failure 604799 seconds
  // old still counts and one 604800 seconds old is tested again.
  for (const auto& [name, at] : stored->failed)
    if (at <= now && now - at < kProbeMemorySecs) kept.failed.emplace(name, at);
  return kept;
}

void save_memory(const std::filesystem::path& path, const ProbeMemory& memory) {
  auto text = json::record::write(memory);
  if (!text) return;
  // A cache only: a failed write costs the next start its tests again.
  (void)config::artifacts::write_bytes(path, *text);
}

// Splits at runs of whitespace, so no token is empty. The tokens are views into `line` and are
// valid only as long as its text is.
std::vector<std::string_view> tokens(std::string_view line) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while ((pos = line.find_first_not_of(ws, pos)) != std::string_view::npos) {
    auto end = line.find_first_of(ws, pos);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// Passes lines without their '\n'; a '\r' before it stays and is dropped by `tokens` as
// whitespace. Text that ends in a newline gives no extra empty line, since `pos` then equals the
// size.
template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    fn(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// A program that cannot start or runs out of time fails the test just as a non-zero exit does.
bool smoke_test_passes(const std::string& program, EncoderBackend backend) {
  auto run = run_captured(program, encoder_smoke_test_args(backend), kDetectTimeoutMs);
  return run && run->success();
}

}  // namespace

std::optional<std::string> ffmpeg_stdout(const std::string& program, std::string_view first, std::string_view second,
                                         int timeout_ms) {
  auto run = run_captured(program, {std::string(first), std::string(second)}, timeout_ms);
  if (!run || !run->success()) return std::nullopt;
  return std::move(run->out);
}

// Without an encoder listing everything is off. Without a filter listing the encoders are still
// tested, but the empty filter set turns GPU scaling and tone mapping off.
EncoderChoice detect_encoders_with(const std::string& program, const std::optional<std::filesystem::path>& memory_path) {
  auto encoders_out = ffmpeg_stdout(program, "-hide_banner", "-encoders");
  if (!encoders_out) {
    log_line("encoder detect: `ffmpeg -encoders` failed; using software");
    return {};
  }
  auto encoders = parse_encoder_list(lossy_utf8(*encoders_out));
  std::set<std::string> filters;
  if (auto filters_out = ffmpeg_stdout(program, "-hide_banner", "-filters")) {
    filters = parse_filter_list(lossy_utf8(*filters_out));
  }
  // Depends on the filters alone, so it is settled before the encoder and goes into every result
  // from here on, software included.
  bool tonemap = filters.contains("zscale") && filters.contains("tonemap");
  if (config::ort::env_flag("BROLVEK_ENCODE_DISABLE_GPU")) {
    log_line("encoder detect: using libx264 (GPU disabled by env)");
    return {EncoderBackend::Software, false, tonemap};
  }
  // An empty identity, from a missing path or an unreadable program, leaves `memory` unset, and
  // then no failure is read or saved.
  const std::string identity = memory_path ? program_identity(program) : std::string();
  const std::int64_t now = now_secs();
  std::optional<ProbeMemory> memory;
  if (!identity.empty()) memory = load_memory(*memory_path, identity, now);
  const auto remembered = memory ? memory->failed : std::map<std::string, std::int64_t>{};
  // The order is the preference: the first encoder that passes is returned and those after it are
  // not tested.
  for (auto backend : {EncoderBackend::Nvenc, EncoderBackend::Qsv, EncoderBackend::Amf}) {
    std::string name(encoder_name(backend));
    if (!encoders.contains(name)) continue;
    if (remembered.contains(name)) {
      log_line("encoder detect: " + name + " failed its smoke test earlier with this ffmpeg; not tried again");
      continue;
    }
    // Cut short: the caller does not keep this answer, so no more tests.
    if (config::cancel::is_cancelled()) return {EncoderBackend::Software, false, tonemap};
    if (!smoke_test_passes(program, backend)) {
      log_line("encoder detect: " + name + " listed but failed smoke test; trying next");
      // A test a cancel killed says nothing about the hardware.
      if (memory && !config::cancel::is_cancelled()) {
        // Saved at once, not after the loop, because a later encoder that passes or a cancel
        // returns from inside the loop.
        memory->failed[name] = now;
        save_memory(*memory_path, *memory);
      }
      continue;
    }
    // The dereference relies on each backend in the loop's list having a scale filter name.
    bool gpu_scale = filters.contains(std::string(*gpu_scale_filter(backend)));
    log_line("encoder detect: using " + name + " (gpu scale: " + (gpu_scale ? "true" : "false") +
             ", tonemap: " + (tonemap ? "true" : "false") + ")");
    return {backend, gpu_scale, tonemap};
  }
  return {EncoderBackend::Software, false, tonemap};
}

namespace {
std::mutex memory_path_mutex;
std::optional<std::filesystem::path> memory_path_value;
}  // namespace

void set_probe_memory_path(std::filesystem::path path) {
  std::lock_guard lock(memory_path_mutex);
  memory_path_value = std::move(path);
}

// Returns a copy made under the lock, so a later set_probe_memory_path cannot change it while the
// caller uses it.
std::optional<std::filesystem::path> probe_memory_path() {
  std::lock_guard lock(memory_path_mutex);
  return memory_path_value;
}

// Links are resolved first, so pointing a link at another build changes the identity. A bare name
// such as "ffmpeg" is resolved against the working directory, not the search path, and gives an
// empty identity when no such file is there.
std::string program_identity(const std::string& program) {
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(program, ec);
  if (ec) return {};
  const auto size = std::filesystem::file_size(resolved, ec);
  if (ec) return {};
  const auto changed = std::filesystem::last_write_time(resolved, ec);
  if (ec) return {};
  return resolved.string() + "|" + std::to_string(size) + "|" +
         std::to_string(changed.time_since_epoch().count());
}

EncoderChoice detect_encoders() {
  return detect_encoders_with(config::assets::tool_path("ffmpeg").string(), probe_memory_path());
}

EncoderChoice encoder_choice() {
  static std::mutex mutex;
  static std::optional<EncoderChoice> kept;
  // Held during the whole detection, so callers that arrive together wait for one run instead of
  // each starting their own tests.
  std::lock_guard lock(mutex);
  if (kept) return *kept;
  auto choice = detect_encoders();
  // A cancel kills the listings and smoke tests it meets, which then read as
  // missing encoders and filters: such an answer is used once, never kept.
  if (!config::cancel::is_cancelled()) kept = choice;
  return choice;
}

// A line such as " V....D h264_nvenc ..." gives "h264_nvenc". Legend lines such as " V..... =
// Video" match too and add "=", a name no lookup here asks for.
std::set<std::string> parse_encoder_list(std::string_view output) {
  std::set<std::string> names;
  for_each_line(output, [&](std::string_view line) {
    auto t = tokens(line);
    // The capability column: six flags, the first V, A or S.
    if (t.size() >= 2 && t[0].size() == 6 && (t[0][0] == 'V' || t[0][0] == 'A' || t[0][0] == 'S')) {
      names.emplace(t[1]);
    }
  });
  return names;
}

// The name is the token before the first one holding "->": " ... scale_cuda V->V ..." gives
// "scale_cuda". This does not depend on the width of the flags column, and the break keeps an
// arrow in the description from adding a name.
std::set<std::string> parse_filter_list(std::string_view output) {
  std::set<std::string> names;
  for_each_line(output, [&](std::string_view line) {
    auto t = tokens(line);
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i].find("->") == std::string_view::npos) continue;
      if (i > 0) names.emplace(t[i - 1]);
      break;
    }
  });
  return names;
}

// The picture comes from ffmpeg's own test source and the result goes to the null muxer, so the
// test needs no file, yet the encoder has to open and encode a frame.
Args encoder_smoke_test_args(EncoderBackend backend) {
  return {"-hide_banner", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1",
          "-frames:v", "1", "-c:v", std::string(encoder_name(backend)), "-f", "null", "-"};
}

}  // namespace clients::ffmpeg
