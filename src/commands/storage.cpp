/*
 * Measures, clears and deletes what the program keeps in its data directory, behind the
 * storage_usage, clear_cache and delete_video commands. Fixed locations are DataDir entries that
 * join_segments turns into paths, and a containment check on the resolved path comes before the
 * removals made here. The size and clearing walks run on the blocking pool with their own copy of
 * the data directory's path. Deleting a video checks the operation slot, removes the row, and then
 * hands remove_video_files off to run separately. drop_if_video_gone and remove_orphaned_artifacts
 * deal with files whose video row is already gone.
 */
#include "commands/storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "commands/args.hpp"
#include "config/artifacts.hpp"
#include "config/cancel.hpp"
#include "config/operation.hpp"
#include "error/try.hpp"
#include "pipeline/preview.hpp"
#include "store/clip.hpp"
#include "store/job.hpp"
#include "store/video.hpp"

namespace commands::storage {

namespace fs = std::filesystem;

namespace {

// Compares b with the room left above a, because a + b could already have wrapped by the time it
// was tested. With a two below the maximum and b = 3, 3 > 2 gives the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// weakly_canonical resolves links in the part of the path that exists and keeps the rest as named,
// so a folder not yet created can be checked too. When it fails, the path is tidied as text and
// its links stay unresolved.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  auto out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

}  // namespace

// The segments {"cache", "proxies"} on the base /data give /data/cache/proxies; an entry without
// segments would give the base itself.
fs::path join_segments(const DataDir& dir, const fs::path& base) {
  fs::path out = base;
  for (const auto segment : dir.segments) out /= fs::path(segment);
  return out;
}

bool lies_below(const fs::path& data_dir, const fs::path& path) {
  const auto named = path.lexically_normal();
  // Normalizing turns data/clips/.. into data/, which has no file name, while ../.. keeps ".." as
  // its last part. Neither names an entry to judge, so both are refused, and so is a path with a
  // trailing slash.
  if (!named.has_filename() || named.filename() == "..") return false;
  const auto root = resolved(data_dir);
  // If data/clips is a link to /other, this still gives data/clips, since the parent alone is
  // resolved. Resolving the whole path would give /other, and the link could then not be removed
  // as an entry of the data directory.
  const auto where = resolved(named.parent_path()) / named.filename();
  return where != root && app::path_within(where, root);
}

std::uint64_t dir_size(const fs::path& dir) {
  std::uint64_t total = 0;
  std::vector<fs::path> stack{dir};
  while (!stack.empty()) {
    const fs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    // A folder that cannot be listed adds nothing and the folders still on the stack are counted,
    // so the total can be partial but the walk does not fail.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code entry_ec;
      // symlink_status describes the link itself. With status, a link to a parent folder would
      // look like a directory and send the walk round in circles.
      const auto status = it->symlink_status(entry_ec);
      if (entry_ec || fs::is_symlink(status)) continue;
      if (fs::is_directory(status)) {
        stack.push_back(it->path());
        continue;
      }
      if (!fs::is_regular_file(status)) continue;
      const auto size = it->file_size(entry_ec);
      if (!entry_ec) total = saturating_add(total, size);
    }
  }
  return total;
}

void remove_dir_if_exists(const fs::path& data_dir, const fs::path& dir) {
  if (!lies_below(data_dir, dir)) return;
  std::error_code ec;
  // A link whose target is missing still exists by this status, so it is removed too.
  const auto status = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(status)) return;
  // remove_all takes a link as a link, at the top and below it.
  fs::remove_all(dir, ec);
}

std::uint64_t database_bytes(const fs::path& data_dir) {
  std::uint64_t total = 0;
  for (const char* name : {"brolvek.db", "brolvek.db-wal", "brolvek.db-shm"}) {
    std::error_code ec;
    const auto size = fs::file_size(data_dir / name, ec);
    // A file that is absent sets ec and adds nothing; the log and shared-memory files need not be
    // there at a given moment.
    if (!ec) total = saturating_add(total, size);
  }
  return total;
}

namespace {

// DataDir holds a span over these arrays and does not own them, so they need static storage that
// outlives the entries below.
constexpr std::string_view kProxies[] = {"cache", "proxies"};
constexpr std::string_view kMedia[] = {"cache", "media"};
constexpr std::string_view kMasters[] = {"cache", "masters"};
constexpr std::string_view kDownloads[] = {"cache", "downloads"};
constexpr std::string_view kFilmstrips[] = {"cache", "filmstrips"};
constexpr std::string_view kAudio[] = {"cache", "audio"};
constexpr std::string_view kExportTmp[] = {"cache", "export"};
constexpr std::string_view kCalibrateTmp[] = {"artifacts", ".calibrate"};
constexpr std::string_view kArtifacts[] = {"artifacts"};
constexpr std::string_view kClips[] = {"clips"};
constexpr std::string_view kAssets[] = {"assets"};
constexpr std::string_view kLibrary[] = {"library"};
constexpr std::string_view kFonts[] = {"fonts"};
constexpr std::string_view kLogos[] = {"logos"};

const DataDir kProxiesDir{"proxies", kProxies};
const DataDir kMediaDir{"media", kMedia};
const DataDir kMastersDir{"masters", kMasters};
const DataDir kDownloadsDir{"downloads", kDownloads};
const DataDir kAudioDir{"audio", kAudio};
const DataDir kFilmstripsDir{"filmstrips", kFilmstrips};
const DataDir kArtifactsDir{"artifacts", kArtifacts};
const DataDir kClipsDir{"clips", kClips};
const DataDir kAssetsDir{"assets", kAssets};
// The library as the settings page names it: the media, and the user's own
// fonts and watermark logos, which the library page holds too.
const DataDir kLibraryDirs[] = {{"library", kLibrary}, {"fonts", kFonts}, {"logos", kLogos}};

// A location's size; nothing when it is a link or a link takes it out of the data directory.
std::uint64_t location_size(const fs::path& data_dir, const DataDir& dir) {
  const auto path = join_segments(dir, data_dir);
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec)) || !lies_below(data_dir, path)) return 0;
  return dir_size(path);
}

}  // namespace

// These overlap the other figures of measure_usage: filmstrips, audio and export_tmp end up in
// other_bytes, and calibrate_tmp lies below artifacts and is counted there as well. The proxies,
// media, masters and downloads folders are not listed, so clearing leaves them in place.
const std::vector<DataDir> CLEARABLE = {
    {"filmstrips", kFilmstrips},
    {"audio", kAudio},
    {"export_tmp", kExportTmp},
    {"calibrate_tmp", kCalibrateTmp},
};

StorageUsage measure_usage(const fs::path& data_dir) {
  StorageUsage usage;
  for (const auto* dir : {&kProxiesDir, &kMediaDir, &kMastersDir, &kDownloadsDir}) {
    usage.proxies_bytes = saturating_add(usage.proxies_bytes, location_size(data_dir, *dir));
  }
  usage.artifacts_bytes = location_size(data_dir, kArtifactsDir);
  usage.clips_bytes = location_size(data_dir, kClipsDir);
  usage.assets_bytes = location_size(data_dir, kAssetsDir);
  for (const auto& dir : kLibraryDirs) usage.library_bytes = saturating_add(usage.library_bytes, location_size(data_dir, dir));
  usage.database_bytes = database_bytes(data_dir);
  // A walk of its own over the whole directory, so files outside the named locations are found
  // too.
  usage.total_bytes = dir_size(data_dir);
  for (const auto& dir : CLEARABLE) usage.clearable_bytes = saturating_add(usage.clearable_bytes, location_size(data_dir, dir));
  usage.root = data_dir.string();
  std::uint64_t parts = 0;
  // clearable_bytes is left out because its folders are already in artifacts_bytes or belong to
  // the remainder; adding it would count them twice.
  for (const auto part : {usage.proxies_bytes, usage.artifacts_bytes, usage.clips_bytes, usage.assets_bytes,
                          usage.library_bytes, usage.database_bytes}) {
    parts = saturating_add(parts, part);
  }
  // The walks happen one after another while files may change, so the parts can exceed the total;
  // the unsigned difference would then wrap. A total of 100 with parts of 80 leaves 20, and with
  // parts of 110 leaves 0.
  usage.other_bytes = usage.total_bytes > parts ? usage.total_bytes - parts : 0;
  return usage;
}

ClearCacheResult clear_cache_dirs(const fs::path& data_dir) {
  ClearCacheResult result;
  for (const auto& entry : CLEARABLE) {
    const auto dir = join_segments(entry, data_dir);
    std::error_code ec;
    // A location that is not there is left out of `cleared`, so the answer names just what was
    // found.
    if (!fs::exists(fs::symlink_status(dir, ec)) || ec) continue;
    // Measured before the removal, as there is nothing to measure afterwards. A location that is
    // itself a link counts as 0 bytes.
    result.freed_bytes = saturating_add(result.freed_bytes, location_size(data_dir, entry));
    remove_dir_if_exists(data_dir, dir);
    result.cleared.emplace_back(entry.name);
  }
  return result;
}

namespace {

constexpr std::string_view kArea = "storage";

// The walks on the blocking pool; a task that did not complete is an Io error
// "storage task failed: {}".
template <class F>
auto on_blocking_pool(app::App& app, F work) -> error::Result<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  auto done = app::runtime::blocking(app.runtime, kArea, [work = std::move(work)]() -> error::Result<T> { return work(); });
  // The walks return plain values, so a failure here comes from running the task and not from the
  // walk. Other kinds of error pass through unchanged.
  if (!done && done.error().kind == error::ErrorKind::Internal) {
    return error::fail(error::io(error::IoFailure{0, done.error().text}));
  }
  return done;
}

}  // namespace

error::Result<StorageUsage> storage_usage(app::App& app) {
  return on_blocking_pool(app, [data_dir = app.data_dir] { return measure_usage(data_dir); });
}

error::Result<ClearCacheResult> clear_cache(app::App& app) {
  // Whatever operation holds the slot blocks the clearing, because the cleared folders include
  // working space for exports and calibration.
  if (config::cancel::current()) return error::fail(error::busy(i18n::msg("error.busy.somethingRunning")));
  return on_blocking_pool(app, [data_dir = app.data_dir] { return clear_cache_dirs(data_dir); });
}

void remove_prefixed_files(const fs::path& data_dir, const fs::path& dir, std::string_view video_id) {
  // The folder's entries are what goes, so the folder itself must not lead elsewhere.
  const auto where = resolved(dir);
  // Here the folder's own link is resolved as well, unlike in lies_below, because its contents are
  // deleted and not the folder entry.
  if (where == resolved(data_dir) || !app::path_within(where, resolved(data_dir))) return;
  // The dot ends the id: for the video "ab" the file "ab.mp4" matches and "abc.mp4" does not.
  const std::string prefix = fmt::format("{}.", video_id);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!it->path().filename().string().starts_with(prefix)) continue;
    // Kept apart from ec, which steers the loop, so one file that cannot be removed does not stop
    // the others.
    std::error_code ignored;
    // Files (and links, as links) only: a directory of that name is left alone.
    if (!fs::is_directory(it->symlink_status(ignored))) fs::remove(it->path(), ignored);
  }
}

namespace {

// The operation in the slot works on the video: one of its jobs, its editor
// analysis, or the export of one of its clips. Whatever such a run would write
// afterwards would land in folders no row names any more.
error::Result<bool> video_busy(db::Db& db, std::string_view video_id) {
  const auto held = config::cancel::current();
  if (!held) return false;
  if (*held == config::operation::editor_analysis_key(video_id)) return true;
  // The key for an empty clip id is the bare prefix, so what follows it in the held key is the
  // clip's id. That clip's row then tells which video is being exported.
  const std::string export_prefix = config::operation::export_key("");
  if (held->starts_with(export_prefix)) {
    auto clip = store::clip::get(db, std::string_view(*held).substr(export_prefix.size()));
    if (clip) return clip->video_id == video_id;
    // An export whose clip has no row cannot be tied to this video. Other database errors are
    // passed on, so the video is not deleted on a guess.
    if (clip.error().kind == error::ErrorKind::NotFound) return false;
    return error::fail(std::move(clip.error()));
  }
  BROLVEK_TRY(jobs, store::job::ids_for_video(db, video_id));
  // What remains is compared as a bare job id; an operation that belongs to another video matches
  // nothing and does not block.
  return std::find(jobs->begin(), jobs->end(), *held) != jobs->end();
}

}  // namespace

error::Result<void> remove_video_files(const fs::path& data, std::string_view video_id) {
  // A stored id that is not one plain name never steers a removal elsewhere.
  if (!config::artifacts::is_valid_id(video_id)) return {};
  // Before the caches are emptied: a preview being made is never renamed into place afterwards.
  pipeline::preview::forget(data, video_id);
  const fs::path name(video_id);
  // remove_video_dir is given the id alone, so the containment check on the path is made here. A
  // folder that links lead outside is skipped. An error from the removal returns before the
  // folders below are touched.
  if (lies_below(data, data / "artifacts" / name)) {
    if (auto artifacts = config::artifacts::remove_video_dir(video_id); !artifacts) return artifacts;
  }
  remove_dir_if_exists(data, join_segments(kClipsDir, data) / name);
  remove_dir_if_exists(data, join_segments(kFilmstripsDir, data) / name);
  // These folders hold files of many videos side by side, so they are matched by name; clips and
  // filmstrips have a folder for each video and go whole.
  for (const auto* cache : {&kProxiesDir, &kAudioDir, &kMediaDir, &kMastersDir, &kDownloadsDir}) {
    remove_prefixed_files(data, join_segments(*cache, data), video_id);
  }
  return {};
}

error::Result<app::HandOff> remove_video(app::App& app, db::Db& db, std::string_view video_id, const i18n::Msg& busy) {
  // The wait comes before the slot is read, so that video_busy judges what is held afterwards.
  config::cancel::wait_while_ending();
  BROLVEK_TRY(running, video_busy(db, video_id));
  if (*running) return error::fail(error::invalid_input(busy));
  BROLVEK_TRY(removed, store::video::remove(db, video_id));
  if (!*removed) return error::fail(error::not_found(fmt::format("Video not found: {}", video_id)));
  // The id is copied into a string because the view may no longer be valid when the handed-off
  // work runs.
  return app::HandOff{[data = app.data_dir, id = std::string(video_id)] { return remove_video_files(data, id); }};
}

void drop_if_video_gone(const fs::path& data_dir, db::Db& db, std::string_view video_id) {
  auto present = store::video::exists(db, video_id);
  // A failed query counts as "still there": files are deleted only when the database has answered
  // that the row is missing.
  if (!present || *present) return;
  if (auto removed = remove_video_files(data_dir, video_id); !removed)
    fmt::print(stderr, "storage: the files of deleted video {} were not all removed: {}\n", video_id,
               error::display(removed.error()));
}

std::size_t remove_orphaned_artifacts(const fs::path& data_dir, db::Db& db) {
  auto ids = store::video::all_ids(db);
  if (!ids) return 0;  // without the rows, every folder would look orphaned
  const fs::path root = join_segments(kArtifactsDir, data_dir);
  // Collected first and removed after the loop, so the folder is not changed while it is being
  // listed. With folders "a", "b" and ".calibrate" and a row for "a" alone, "b" is removed and 1
  // is returned, given that "b" is a valid id.
  std::vector<fs::path> orphans;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename().string();
    // Dot folders (calibration's scratch space) belong to no video.
    if (name.starts_with('.') || !config::artifacts::is_valid_id(name)) continue;
    std::error_code ignored;
    if (!fs::is_directory(it->symlink_status(ignored))) continue;
    if (std::find(ids->begin(), ids->end(), name) == ids->end()) orphans.push_back(it->path());
  }
  for (const auto& dir : orphans) remove_dir_if_exists(data_dir, dir);
  return orphans.size();
}

namespace {

using app::Arm;
using app::Call;

}  // namespace

void register_commands(app::Registry& registry) {
  using app::NoArgs;
  app::register_typed<NoArgs>(registry, "storage_usage", Arm::Async,
                              [](app::App& app, const Call&, const NoArgs&) { return storage_usage(app); });
  app::register_typed<NoArgs>(registry, "clear_cache", Arm::Async,
                              [](app::App& app, const Call&, const NoArgs&) { return clear_cache(app); });
  app::register_typed<args::VideoIdArgs>(registry, "delete_video", Arm::Sync,
                                         args::on_db([](app::App& app, db::Db& db, const args::VideoIdArgs& a) {
                                           // The busy text is chosen here, so remove_video can
                                           // refuse with different words for another caller.
                                           return remove_video(app, db, a.video_id, i18n::msg("error.busy.videoProcessing"));
                                         }));
}

}  // namespace commands::storage
