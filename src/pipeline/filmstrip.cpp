#include "pipeline/filmstrip.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "clients/ffmpeg_tool.hpp"
#include "config/assets.hpp"
#include "config/process.hpp"
#include "db/db.hpp"

namespace pipeline::filmstrip {

namespace fs = std::filesystem;

namespace {

// ffmpeg runs at once for one request.
constexpr std::size_t kWorkers = 4;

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

// Moves a produced still to its cached name, or drops it.
void publish(const fs::path& still, const fs::path& target, bool keep) {
  std::error_code ec;
  if (keep && whole_jpeg(still)) {
    fs::rename(still, target, ec);
    if (!ec) return;
  }
  fs::remove(still, ec);
}

// A stretch of missing frames made by one ffmpeg run: `count` frames from `first`.
struct Piece {
  std::int64_t first = 0;
  std::int64_t count = 0;
};

// Consecutive indices as pieces, none longer than `longest`, so that the
// decoding of a long stretch is shared between workers.
std::vector<Piece> pieces_of(const std::vector<std::int64_t>& indices, std::int64_t longest) {
  std::vector<Piece> pieces;
  for (auto k : indices) {
    if (!pieces.empty() && pieces.back().first + pieces.back().count == k && pieces.back().count < longest)
      ++pieces.back().count;
    else
      pieces.push_back({k, 1});
  }
  return pieces;
}

// One piece: for short steps a run that decodes the span once and writes a
// still per step; for long steps a single seeking still.
error::Result<void> extract_piece(const fs::path& preview, const fs::path& dir, std::int64_t interval, Piece piece,
                                  const std::string& token) {
  const double step = static_cast<double>(interval) / 1000.0;
  if (interval >= 8000) {
    const auto temp = dir / fmt::format("f_{}_{}.{}.part.jpg", interval, piece.first, token);
    auto ran = run_filmstrip_ffmpeg(clients::ffmpeg::filmstrip_frame_args(
        preview.string(), static_cast<double>(interval * piece.first) / 1000.0, kHeight, temp.string()));
    if (!ran) return error::fail(ran.error());
    publish(temp, cached(dir, interval, piece.first), *ran);
    return {};
  }
  const auto prefix = fmt::format("run_{}_{}_{}_", interval, piece.first, token);
  auto ran = run_filmstrip_ffmpeg(clients::ffmpeg::filmstrip_interval_args(
      preview.string(), static_cast<double>(piece.first) * step, static_cast<double>(piece.count) * step, step,
      kHeight, (dir / (prefix + "%05d.jpg")).string()));
  if (!ran) return error::fail(ran.error());
  for (std::int64_t i = 1;; ++i) {
    const auto still = dir / fmt::format("{}{:05}.jpg", prefix, i);
    if (!present(still)) break;
    publish(still, cached(dir, interval, piece.first + i - 1), *ran && i <= piece.count);
  }
  return {};
}

// The pieces on a few threads; the first error stops the pieces not yet started.
error::Result<void> extract_all(const fs::path& preview, const fs::path& dir, std::int64_t interval,
                                const std::vector<Piece>& pieces, const std::string& token) {
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::optional<error::AppError> failure;
  auto worker = [&] {
    for (std::size_t at = next++; at < pieces.size(); at = next++) {
      auto made = extract_piece(preview, dir, interval, pieces[at], token);
      if (made) continue;
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = made.error();
      next = pieces.size();
      return;
    }
  };
  std::vector<std::thread> threads;
  const auto count = std::min(kWorkers, pieces.size());
  for (std::size_t i = 1; i < count; ++i) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
  if (failure) return error::fail(*failure);
  return {};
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
    const auto longest = interval >= 8000 ? 1 : static_cast<std::int64_t>((missing.size() + kWorkers - 1) / kWorkers);
    auto made = extract_all(preview, cache_dir, interval, pieces_of(missing, longest), token);
    if (!made) return error::fail(made.error());
  }

  Filmstrip strip{interval, kHeight, {}};
  for (auto k = first; k <= last; ++k) {
    auto path = cached(cache_dir, interval, k);
    if (present(path)) strip.frames.push_back({k * interval, clients::ffmpeg::lossy_utf8(path.string())});
  }
  return strip;
}

error::Result<bool> run_filmstrip_ffmpeg(const clients::ffmpeg::Args& args) {
  if (config::process::is_shutting_down()) return error::fail(error::ffmpeg("filmstrip aborted: app shutting down"));
  auto command = config::process::command(config::assets::tool_path("ffmpeg").string(), args);
  command.stderr_mode = config::process::Stdio::Pipe;
  auto child = config::process::spawn_guarded(std::move(command));
  if (!child) return error::fail(child.error());
  std::string err;
  if (auto pipe = child->take_stderr()) {
    if (auto all = pipe->read_to_end()) err = std::move(*all);
  }
  auto status = child->wait();
  if (!status) return error::fail(error::ffmpeg("filmstrip ffmpeg wait failed: " + error::display(status.error())));
  if (status->success()) return true;
  if (!config::process::is_shutting_down()) {
    const auto text = clients::ffmpeg::lossy_utf8(err);
    const auto trimmed = clients::ffmpeg::trim_blanks(text);
    const auto newline = trimmed.rfind('\n');
    const auto last_line = clients::ffmpeg::trim_blanks(newline == std::string_view::npos ? trimmed : trimmed.substr(newline + 1));
    fmt::print(stderr, "[filmstrip] ffmpeg exited {}: {}\n", platform::process_group::describe(*status), last_line);
  }
  return false;
}

}  // namespace pipeline::filmstrip
