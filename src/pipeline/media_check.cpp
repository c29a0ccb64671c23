#include "pipeline/media_check.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "clients/ffmpeg_run.hpp"
#include "error/try.hpp"
#include "pipeline/files.hpp"

namespace pipeline::media_check {

bool Length::admits(double actual_s) const {
  if (!(expected_s > 0)) return true;
  return actual_s >= expected_s - shorter_s && actual_s <= expected_s + longer_s;
}

error::Result<clients::ffmpeg::ProbeInfo> probe(const fs::path& file) {
  BROLVEK_TRY(answer, clients::ffmpeg::ffprobe_json(files::text(file)));
  return clients::ffmpeg::parse_probe_info(*answer);
}

error::Result<void> decodes(const fs::path& file, double duration_s) {
  const double last = std::max(0.0, duration_s - 1);
  const std::vector<double> starts{0.0, last / 2, last};
  clients::ffmpeg::Args args{"-hide_banner", "-nostdin", "-v", "error", "-xerror"};
  const auto input = clients::ffmpeg::path_arg(files::text(file));
  for (double at : starts) args.insert(args.end(), {"-ss", clients::ffmpeg::secs3(at), "-t", "1", "-i", input});
  for (std::size_t i = 0; i < starts.size(); ++i) args.insert(args.end(), {"-map", std::to_string(i)});
  args.insert(args.end(), {"-f", "null", "-"});
  return clients::ffmpeg_run::run_ffmpeg(args, 0, {});
}

error::Result<void> decodes_last_second(const fs::path& file) {
  // -sseof seeks from the end the container states, as -ss does from the
  // probed length (to the start when shorter than a second).
  return clients::ffmpeg_run::run_ffmpeg({"-hide_banner", "-nostdin", "-v", "error", "-xerror", "-sseof", "-1", "-t",
                                           "1", "-i", clients::ffmpeg::path_arg(files::text(file)), "-map", "0", "-f",
                                           "null", "-"},
                                          0, {});
}

namespace {

// The last second's decode on a thread of its own; none when the system
// refuses one (the caller decodes it itself).
std::optional<std::future<error::Result<void>>> decode_last_second_meanwhile(const fs::path& file) {
  try {
    return std::async(std::launch::async, [file] { return decodes_last_second(file); });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

Length render_length(double planned_s, double frame_rate) {
  const double frame = frame_rate > 0 ? 1.0 / frame_rate : 1.0 / 30;
  const double slack = frame + kAudioFrameSecs;
  return {planned_s, slack, slack};
}

error::Result<void> check_render(const fs::path& file, const Length& length) {
  auto failed = [&](const error::AppError& e) -> error::Result<void> {
    if (e == clients::ffmpeg::kInterrupted) return error::fail(e);
    return error::fail(error::render(fmt::format("the rendered file {} is not whole: {}", files::text(file),
                                                 error::display(e))));
  };
  // The last second decodes while the file is probed: the check of a stage's
  // last clip is on the stage's path, and neither tool needs the other's answer.
  auto decoding = decode_last_second_meanwhile(file);
  auto info = probe(file);
  auto decoded = decoding ? decoding->get() : decodes_last_second(file);
  if (!info) return failed(info.error());
  if (!length.admits(info->duration_secs))
    return failed(error::ffmpeg(
        fmt::format("it lasts {:.3f} s of the {:.3f} s planned", info->duration_secs, length.expected_s)));
  if (!decoded) return failed(decoded.error());
  return {};
}

}  // namespace pipeline::media_check
