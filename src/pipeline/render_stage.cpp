#include "pipeline/render_stage.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>
#include <cstdlib>
#include <mutex>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "clients/ffmpeg_tool.hpp"
#include "config/artifacts.hpp"
#include "error/try.hpp"
#include "pipeline/files.hpp"
#include "pipeline/media_check.hpp"
#include "config/cancel.hpp"
#include "config/parallel.hpp"
#include "pipeline/peaks.hpp"
#include "pipeline/preview.hpp"
#include "pipeline/render/clip.hpp"
#include "pipeline/render/resolve.hpp"
#include "pipeline/render/stage.hpp"
#include "pipeline/source.hpp"

namespace pipeline::render_stage {

namespace {

using clients::ffmpeg::EncoderBackend;

std::uint32_t even_at_least_2(std::uint64_t side) {
  auto even = static_cast<std::uint32_t>(std::min<std::uint64_t>(side, 0xffffffffu) & ~std::uint64_t{1});
  return even < 2 ? 2 : even;
}

std::optional<std::uint32_t> ratio_side(std::string_view text) {
  text = clients::ffmpeg::trim_blanks(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

std::optional<master::MasterSource> find_master(db::Db& db, const RenderStageRun& run, const fs::path& proxy,
                                                const std::optional<clients::ffmpeg::ProbeInfo>& stand_in) {
  using domain::pipeline_config::RenderQuality;
  // An HD run whose pictures were read from the original renders from it as
  // Full HD does: the proxy is made only afterwards, and the original is the
  // sharper picture of the two.
  if (run.config->layout.quality != RenderQuality::FullHd && !run.proxy_stand_in) return std::nullopt;
  // No progress callback: the stage before this one downloads, this one only looks.
  auto found = master::fetch_master(db, run.video_id, run.config->range[0], run.config->range[1], proxy,
                                    run.masters_dir, run.downloads_dir, nullptr, stand_in);
  if (!found) {
    fmt::print(stderr, "master: {}: {}\n", run.video_id, error::display(found.error()));
    return std::nullopt;
  }
  return std::move(found->master);
}

// A clip that fails is set aside so the others still render; a stop ends
// the pool as interrupted (its kill may be what made the clip fail).
struct ClipFailures {
  std::mutex mutex;
  std::vector<std::pair<std::string, error::AppError>> failed;
};

RenderClipFn tolerate_clip_failures(const RenderClipFn& render_clip, ClipFailures& failures) {
  return [&render_clip, &failures](const store::clip::Clip& clip, const RenderStageInputs& inputs) -> error::Result<void> {
    auto done = render_clip(clip, inputs);
    if (done) return done;
    if (config::cancel::is_shutting_down() || config::cancel::is_cancelled())
      return error::fail(error::internal("aborted: interrupted"));
    std::lock_guard lock(failures.mutex);
    failures.failed.emplace_back(clip.id, done.error());
    return {};
  };
}

// Each failed clip is logged and keeps its own reason; the first one's error
// fails the stage, after the clips that did render are marked, so the run
// ends failed with its reason and keeps what it made.
// The first is the first in the clips' order (best first), whichever ended
// first; the others are recorded among the recent errors here.
std::optional<error::AppError> first_failure(db::Db& db, const ClipFailures& failures,
                                             const std::vector<store::clip::Clip>& pending) {
  std::optional<error::AppError> first;
  for (const auto& clip : pending) {
    const auto failed = std::find_if(failures.failed.begin(), failures.failed.end(),
                                     [&](const auto& entry) { return entry.first == clip.id; });
    if (failed == failures.failed.end()) continue;
    fmt::print(stderr, "render: clip {} failed: {}\n", clip.id, error::display(failed->second));
    const auto reason = first ? error::user_message(failed->second) : error::classify(failed->second);
    if (auto kept = store::clip::set_render_error(db, clip.id, error::to_json(reason)); !kept)
      fmt::print(stderr, "render: couldn't keep clip {}'s failure: {}\n", clip.id, error::display(kept.error()));
    if (!first) first = failed->second;
  }
  return first;
}

// The stage's fraction while clips render side by side: the shares of the
// finished clips and of what each running clip's encoder has done so far.
// It is passed on only when it rises: an encoder that starts over (a
// hardware encoder retried with libx264) does not take it back.
class ClipShares {
 public:
  ClipShares(std::size_t clips, ProgressFn progress)
      : clips_(static_cast<double>(std::max<std::size_t>(clips, 1))), progress_(std::move(progress)) {}

  void clip_at(const std::string& clip_id, double fraction) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    std::lock_guard lock(mutex_);
    double& reached = reached_[clip_id];
    if (fraction <= reached) return;
    total_ += fraction - reached;
    reached = fraction;
    const double stage = std::min(total_ / clips_, 1.0);
    if (stage <= sent_ || !progress_) return;
    sent_ = stage;
    progress_(stage);
  }

 private:
  const double clips_;
  const ProgressFn progress_;
  std::mutex mutex_;
  std::map<std::string, double> reached_;
  double total_ = 0;
  double sent_ = 0;
};

}  // namespace

error::Result<bool> kept_render(db::Db& db, const fs::path& clips_dir, const store::clip::Clip& clip,
                                double frame_rate) {
  const fs::path file = clips_dir / (clip.id + ".mp4");
  if (!files::exists(file)) return false;
  auto plan = store::clip::get_plan(db, clip.id);
  const auto length = plan && *plan ? render::planned_length(**plan, frame_rate) : media_check::Length{};
  auto checked = media_check::check_render(file, length);
  if (checked) return true;
  if (config::cancel::is_cancelled()) return error::fail(checked.error());
  fmt::print(stderr, "render: clip {}'s file is not whole and renders again\n", clip.id);
  files::remove_quietly(file);
  return false;
}

std::size_t worker_count(EncoderBackend backend, const std::optional<RenderCalibration>& calibration, bool has_master,
                         std::size_t pending, std::size_t budget, std::optional<std::string_view> env) {
  std::size_t workers = backend == EncoderBackend::Software ? 3 : 2;
  if (calibration && calibration->encoder == clients::ffmpeg::encoder_name(backend))
    workers = static_cast<std::size_t>(std::max<std::uint64_t>(calibration->workers, 1));
  // A Full HD render decodes and encodes about twice the pixels of an HD one.
  if (has_master) workers = std::min<std::size_t>(workers, kMasterWorkerCap);
  // One render more than the budget's threads keeps the cores busy while a
  // render waits on its decoder or filters (on two cores three renders took
  // 75 s where two took 90 s: the pool's last chunk ran alone); more only
  // take turns on the same cores.
  workers = std::min(workers, std::max<std::size_t>(budget, 1) + 1);
  if (env)
    if (auto count = config::parallel::parse_count(*env)) workers = *count;  // the master cap does not apply
  return std::max<std::size_t>(std::min(workers, pending), 1);
}

std::uint32_t encoder_threads(std::size_t workers, std::size_t cores) {
  if (workers < 2) return 0;
  return static_cast<std::uint32_t>((std::max<std::size_t>(cores, 1) + workers - 1) / workers + 1);
}

std::pair<std::uint32_t, std::uint32_t> parse_aspect_ratio(std::string_view ratio, std::uint32_t fallback_width,
                                                           std::uint32_t fallback_height) {
  auto colon = ratio.find(':');
  if (colon != std::string_view::npos) {
    auto w = ratio_side(ratio.substr(0, colon));
    auto h = ratio_side(ratio.substr(colon + 1));
    if (w && h) {
      if (*h < *w) return {1920, even_at_least_2(std::uint64_t{1920} * *h / *w)};
      return {even_at_least_2(std::uint64_t{1920} * *w / *h), 1920};
    }
  }
  return {even_at_least_2(fallback_width), even_at_least_2(fallback_height)};
}

error::Result<bool> run_render_stage(db::Db& db, const RenderStageRun& run, const ProgressFn& progress) {
  auto report = [&](double fraction) {
    if (progress) progress(fraction);
  };
  BROLVEK_TRY(proxy, source::resolve_proxy_path(db, run.video_id, run.proxies_dir));
  if (!run.config) return error::fail(error::internal(fmt::format("clip stage scheduled on a {} job", run.job_kind)));
  // A stand-in is given for a file source whose proxy may not be made yet;
  // once made, the proxy is read, whatever the video's row says yet.
  const fs::path cached = source::proxy_path(run.proxies_dir, run.video_id);
  const bool before_proxy = run.proxy_stand_in && !files::exists(cached);
  if (run.proxy_stand_in && !before_proxy) *proxy = cached;
  const auto stand_in = before_proxy ? run.proxy_stand_in : std::nullopt;
  auto master = find_master(db, run, *proxy, stand_in);
  const bool from_original = before_proxy && master.has_value();
  if (before_proxy ? !from_original : !files::exists(*proxy))
    return error::fail(error::render(fmt::format("proxy video not found: {}", files::text(before_proxy ? cached : *proxy))));

  BROLVEK_TRY(clips, store::clip::list_for_job(db, run.job_id));
  if (clips->empty()) {
    report(1.0);
    return true;
  }
  fs::path clips_dir = run.clips_root / run.video_id;
  BROLVEK_TRY_VOID(files::create_dirs(clips_dir));

  const auto probed = from_original ? std::nullopt : master::try_probe_info(*proxy);
  const auto [proxy_width, proxy_height, proxy_fps] =
      from_original ? std::tuple{stand_in->width, stand_in->height, stand_in->fps > 0 ? stand_in->fps : 30.0}
                    : master::size_and_fps(probed);
  std::vector<store::clip::Clip> pending;
  for (const auto& clip : *clips) {
    BROLVEK_TRY(kept, kept_render(db, clips_dir, clip, proxy_fps));
    if (!*kept) pending.push_back(clip);
  }

  std::optional<error::AppError> failed;
  if (!pending.empty()) {
    RenderStageInputs inputs;
    inputs.db = &db;
    inputs.encoder = run.encoder ? *run.encoder : clients::ffmpeg::encoder_choice();
    const char* env = std::getenv("BROLVEK_RENDER_WORKERS");
    const auto budget = config::parallel::cpu_budget_threads();
    auto workers = worker_count(inputs.encoder.backend, run.calibration, master.has_value(), pending.size(), budget,
                                env ? std::optional<std::string_view>(env) : std::nullopt);
    inputs.encoder_threads = encoder_threads(workers, budget);
    // Before the proxy, the sound comes from the original, shifted onto the proxy's timeline.
    inputs.proxy = from_original ? master->path : *proxy;
    inputs.proxy_offset_s = from_original ? master->seek_offset : 0.0;
    inputs.proxy_width = proxy_width;
    inputs.proxy_height = proxy_height;
    inputs.proxy_fps = proxy_fps;
    if (probed) inputs.proxy_picture_end_s = clients::ffmpeg::early_picture_end_s(*probed);
    inputs.output_size = render::output_frame(run.config->layout.ratio, proxy_width, proxy_height, master);
    inputs.master = std::move(master);
    inputs.clips_dir = clips_dir;
    inputs.config = run.config;
    BROLVEK_TRY(summary, config::artifacts::read_peaks_summary(
        config::artifacts::video_artifact_path(run.video_id, config::artifacts::ArtifactKind::PeaksSummary)));
    if (*summary) inputs.silences = (*summary)->silence_spans;
    render::load_shared_inputs(inputs, db, run.video_id, pending, run.builtin_fonts_dir, run.user_fonts_dir);

    // `workers` encoders side by side; as many threads again write each
    // clip's plan and scripts and check its file meanwhile, so an encoder
    // that ends hands its slot to the next clip at once.
    std::counting_semaphore<> encoder_slots(static_cast<std::ptrdiff_t>(workers));
    inputs.encoder_slots = &encoder_slots;
    ClipFailures failures;
    ClipShares shares(pending.size(), progress);
    inputs.clip_progress = [&shares](const std::string& clip_id, double fraction) { shares.clip_at(clip_id, fraction); };
    const auto render_one = tolerate_clip_failures(run.render_clip, failures);
    // A clip that ends, rendered or failed, has its whole share.
    const auto render_and_count = [&](const store::clip::Clip& clip, const RenderStageInputs& in) {
      auto done = render_one(clip, in);
      shares.clip_at(clip.id, 1.0);
      return done;
    };
    // The background preview steps aside meanwhile: the encoders have the cores to themselves.
    const preview::RenderHold preview_steps_aside;
    BROLVEK_TRY_VOID(config::parallel::run_render_workers(std::span<const store::clip::Clip>(pending), 2 * workers,
                                                          inputs, render_and_count, nullptr));
    failed = first_failure(db, failures, pending);
  }

  for (const auto& clip : *clips) {
    fs::path file = clips_dir / (clip.id + ".mp4");
    if (!files::exists(file)) continue;
    auto text = files::text(file);
    if (clip.output_path == text) continue;
    BROLVEK_TRY_VOID(store::clip::mark_rendered(db, clip.id, text));
  }
  if (failed) return error::fail(std::move(*failed));
  report(1.0);
  return pending.empty();
}

}  // namespace pipeline::render_stage
