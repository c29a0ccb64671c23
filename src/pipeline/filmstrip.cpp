#include "pipeline/filmstrip.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "clients/ffmpeg_tool.hpp"
#include "config/assets.hpp"
#include "config/process.hpp"
#include "db/db.hpp"
#include "error/try.hpp"

namespace pipeline::filmstrip {

namespace fs = std::filesystem;

namespace {

fs::path cached(const fs::path& dir, std::int64_t interval, std::int64_t k) {
  return dir / fmt::format("f_{}_{}.jpg", interval, k);
}

bool present(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

// A JPEG ends with its end-of-image marker; a still cut short does not.
bool whole_jpeg(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in || in.tellg() < 4) return false;
  in.seekg(-2, std::ios::end);
  char tail[2] = {};
  in.read(tail, 2);
  return in && static_cast<unsigned char>(tail[0]) == 0xFF && static_cast<unsigned char>(tail[1]) == 0xD9;
}

// Removes whatever a run left under its own prefix (a still it wrote past
// the last one read, a name its pattern did not expand).
void remove_leftovers(const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  std::vector<fs::path> stray;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) stray.push_back(it->path());
  for (const auto& path : stray) fs::remove(path, ec);
}

// Moves a produced still to its cached name, or drops it.
void publish(const fs::path& still, const fs::path& target, bool keep) {
  std::error_code ec;
  if (keep && whole_jpeg(still)) {
    fs::rename(still, target, ec);
    if (!ec) return;
  }
  fs::remove(still, ec);
}

// "Duration: 01:02:03.45" of the input, as ffmpeg reports it on opening.
std::optional<double> input_length_secs(std::string_view log) {
  auto at = log.find("Duration: ");
  if (at == std::string_view::npos) return std::nullopt;
  unsigned h = 0, m = 0;
  double s = 0;
  const std::string text(log.substr(at + 10, 16));
  if (std::sscanf(text.c_str(), "%u:%u:%lf", &h, &m, &s) != 3) return std::nullopt;
  return h * 3600.0 + m * 60.0 + s;
}

constexpr std::int64_t kNoStep = -1;

// What one run made: the indices now cached, and the input's length when ffmpeg told it.
struct Made {
  std::vector<std::int64_t> indices;
  std::optional<double> length_secs;
};

// One ffmpeg run over indices first..last: the first frame of each step,
// published under its index when that index is wanted. Each still is matched
// to its step by the time showinfo logged for it, so a step that gave no
// frame shifts nothing.
error::Result<Made> extract_run(const fs::path& preview, const fs::path& dir, std::int64_t interval, std::int64_t first,
                                std::int64_t last, const std::vector<std::int64_t>& wanted, bool keyframes_only,
                                const std::string& token) {
  const auto prefix = fmt::format("run_{}_{}_{}_{}_", interval, first, keyframes_only ? 'k' : 'a', token);
  BROLVEK_TRY(ran, run_filmstrip_ffmpeg(clients::ffmpeg::filmstrip_strip_args(
      preview.string(), static_cast<double>(first * interval) / 1000.0,
      static_cast<double>((last - first + 1) * interval) / 1000.0, static_cast<double>(interval) / 1000.0, kHeight,
      keyframes_only, (dir / (prefix + "%05d.jpg")).string())));
  Made made{{}, input_length_secs(ran->log)};
  std::vector<std::int64_t> steps;
  for (std::size_t from = 0; from < ran->log.size();) {
    auto end = ran->log.find('\n', from);
    if (end == std::string::npos) end = ran->log.size();
    const std::string_view line(ran->log.data() + from, end - from);
    from = end + 1;
    if (line.find("showinfo") == std::string_view::npos || line.find("pts_time:") == std::string_view::npos) continue;
    // Rounded up by a millisecond: the log's six digits may put a frame
    // just after a step's start a hair before it. A time that does not read
    // keeps its place, so the stills after it still match.
    auto ms = clients::ffmpeg::parse_pts_time(line);
    steps.push_back(ms ? first + (*ms + 1) / interval : kNoStep);
  }
  for (std::size_t i = 0;; ++i) {
    const auto still = dir / fmt::format("{}{:05}.jpg", prefix, i + 1);
    if (!present(still)) break;
    const bool known = i < steps.size() && steps[i] != kNoStep && (i == 0 || steps[i] > steps[i - 1]) && steps[i] <= last;
    const bool keep = ran->ok && known && std::binary_search(wanted.begin(), wanted.end(), steps[i]);
    publish(still, cached(dir, interval, keep ? steps[i] : 0), keep);
    if (keep && present(cached(dir, interval, steps[i]))) made.indices.push_back(steps[i]);
  }
  remove_leftovers(dir, prefix);
  return made;
}

}  // namespace

nlohmann::ordered_json to_json(const Filmstrip& strip) {
  nlohmann::ordered_json out;
  out["interval_ms"] = strip.interval_ms;
  out["height"] = strip.height;
  auto& frames = out["frames"] = nlohmann::ordered_json::array();
  for (const auto& f : strip.frames) frames.push_back({{"t_ms", f.t_ms}, {"path", f.path}});
  return out;
}

std::int64_t round_interval(std::int64_t interval_ms) {
  const std::int64_t wanted = std::min(interval_ms < 1001 ? 1000 : interval_ms, kLargestIntervalMs);
  std::int64_t interval = 1000;
  while (interval < wanted) interval *= 2;
  return interval;
}

error::Result<Filmstrip> generate_filmstrip(const fs::path& preview, const fs::path& cache_dir, std::int64_t interval_ms,
                                            std::int64_t start_ms, std::int64_t end_ms) {
  const std::int64_t interval = round_interval(interval_ms);
  if (end_ms < start_ms) return error::fail(error::internal(fmt::format("filmstrip window inverted: {}..{}", start_ms, end_ms)));
  const std::int64_t first = std::max<std::int64_t>(start_ms, 0) / interval;
  const std::int64_t last = std::max<std::int64_t>(end_ms, 0) / interval + (std::max<std::int64_t>(end_ms, 0) % interval != 0);
  if (last - first >= kMaxFrames)
    return error::fail(error::internal(fmt::format("filmstrip request too large: {} frames at {} ms", last - first + 1, interval)));
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return error::fail(error::io_errno(ec.value()));

  std::vector<std::int64_t> missing;
  for (auto k = first; k <= last; ++k)
    if (!present(cached(cache_dir, interval, k))) missing.push_back(k);
  if (!missing.empty()) {
    // This request's own file names: never shared with a request running beside it.
    const auto token = db::new_id();
    // Keyframes first: one cheap run gives every still of a preview, whose
    // keyframes lie half a second apart.
    BROLVEK_TRY(made, extract_run(preview, cache_dir, interval, missing.front(), missing.back(), missing, true, token));
    // Steps inside the video that held no keyframe (a file with sparse
    // keyframes) are decoded frame by frame, again in one run.
    std::vector<std::int64_t> left;
    if (made->length_secs)
      for (auto k : missing)
        if (!std::binary_search(made->indices.begin(), made->indices.end(), k) &&
            static_cast<double>(k * interval) < *made->length_secs * 1000.0)
          left.push_back(k);
    if (!left.empty()) {
      BROLVEK_TRY_VOID(extract_run(preview, cache_dir, interval, left.front(), left.back(), left, false, token));
    }
  }

  Filmstrip strip{interval, kHeight, {}};
  for (auto k = first; k <= last; ++k) {
    auto path = cached(cache_dir, interval, k);
    if (present(path)) strip.frames.push_back({k * interval, clients::ffmpeg::lossy_utf8(path.string())});
  }
  return strip;
}

error::Result<FfmpegRun> run_filmstrip_ffmpeg(const clients::ffmpeg::Args& args) {
  if (config::process::is_shutting_down()) return error::fail(error::ffmpeg("filmstrip aborted: app shutting down"));
  auto command = config::process::command(config::assets::tool_path("ffmpeg").string(), args);
  command.stderr_mode = config::process::Stdio::Pipe;
  BROLVEK_TRY(child, config::process::spawn_guarded(std::move(command)));
  FfmpegRun run;
  if (auto pipe = child->take_stderr()) {
    if (auto all = pipe->read_to_end()) run.log = clients::ffmpeg::lossy_utf8(*all);
  }
  auto status = child->wait();
  if (!status) return error::fail(error::ffmpeg("filmstrip ffmpeg wait failed: " + error::display(status.error())));
  run.ok = status->success();
  if (!run.ok && !config::process::is_shutting_down()) {
    const auto trimmed = clients::ffmpeg::trim_blanks(run.log);
    const auto newline = trimmed.rfind('\n');
    const auto last_line = clients::ffmpeg::trim_blanks(newline == std::string_view::npos ? trimmed : trimmed.substr(newline + 1));
    fmt::print(stderr, "[filmstrip] ffmpeg exited {}: {}\n", platform::process_group::describe(*status), last_line);
  }
  return run;
}

}  // namespace pipeline::filmstrip
