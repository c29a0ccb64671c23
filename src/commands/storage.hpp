#pragma once
// The data directory as the settings page sees it: how much each kind of
// file takes, clearing what can be rebuilt, and removing a video with
// everything stored for it.
//
// Every walk and removal stays inside the data directory: locations are
// checked after their links are resolved, links met inside are neither
// counted nor followed, and a link is removed as a link.
//
// Video removal: the row goes in one statement (its jobs, clips, drafts,
// timings and transcript go with it by cascade), then its artifacts, rendered
// clips, filmstrips and media-cache files. Not one transaction across the
// database and the disk: once the row is gone the video is gone, and a later
// failure leaves only files nothing refers to.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "error/error.hpp"
#include "i18n/msg.hpp"
#include "json/record.hpp"
#include "app/dispatcher.hpp"
#include "app/state.hpp"

namespace commands::storage {

// A named location below the data directory.
struct DataDir {
  std::string_view name;
  std::span<const std::string_view> segments;
};

// What clear_cache removes, in this order.
extern const std::vector<DataDir> CLEARABLE;

struct StorageUsage {
  std::string root;
  std::uint64_t proxies_bytes = 0;
  std::uint64_t artifacts_bytes = 0;
  std::uint64_t clips_bytes = 0;
  std::uint64_t assets_bytes = 0;
  std::uint64_t library_bytes = 0;
  std::uint64_t database_bytes = 0;
  std::uint64_t clearable_bytes = 0;
  std::uint64_t other_bytes = 0;
  std::uint64_t total_bytes = 0;
};
constexpr auto describe_json(const StorageUsage*) {
  using namespace json::record;
  using U = StorageUsage;
  return record<U>("StorageUsage", field("root", &U::root), field("proxies_bytes", &U::proxies_bytes),
                   field("artifacts_bytes", &U::artifacts_bytes), field("clips_bytes", &U::clips_bytes),
                   field("assets_bytes", &U::assets_bytes), field("library_bytes", &U::library_bytes),
                   field("database_bytes", &U::database_bytes), field("clearable_bytes", &U::clearable_bytes),
                   field("other_bytes", &U::other_bytes), field("total_bytes", &U::total_bytes));
}

struct ClearCacheResult {
  std::uint64_t freed_bytes = 0;
  std::vector<std::string> cleared;
};
constexpr auto describe_json(const ClearCacheResult*) {
  using namespace json::record;
  return record<ClearCacheResult>("ClearCacheResult", field("freed_bytes", &ClearCacheResult::freed_bytes),
                                  field("cleared", &ClearCacheResult::cleared));
}

std::filesystem::path join_segments(const DataDir& dir, const std::filesystem::path& base);

// Bytes of the regular files below `dir` (0 when it cannot be listed). Links
// are neither counted nor followed; the walk keeps its own stack; the total
// saturates instead of wrapping.
std::uint64_t dir_size(const std::filesystem::path& dir);

// Whether `path`, with the links of its parent resolved, lies strictly below
// the (resolved) data directory. The last component is taken as named, so a
// link there counts as the link itself.
bool lies_below(const std::filesystem::path& data_dir, const std::filesystem::path& path);

// Removes `dir` with everything below it when it lies below the data
// directory; a link is removed as a link. Failures are ignored.
void remove_dir_if_exists(const std::filesystem::path& data_dir, const std::filesystem::path& dir);

// "brolvek.db" with its write-ahead log and shared-memory file.
std::uint64_t database_bytes(const std::filesystem::path& data_dir);

StorageUsage measure_usage(const std::filesystem::path& data_dir);
ClearCacheResult clear_cache_dirs(const std::filesystem::path& data_dir);

// The commands' bodies: the walks run on the blocking pool. clear_cache is
// refused with Busy "error.busy.somethingRunning" while an operation holds
// the single-operation slot.
error::Result<StorageUsage> storage_usage(app::App& app);
error::Result<ClearCacheResult> clear_cache(app::App& app);


// Refused with InvalidInput `busy` while the single-operation slot holds one
// of the video's jobs, its editor analysis or the export of one of its clips;
// NotFound "Video not found: {}" without a row. Only the artifacts' removal
// can fail after the row is gone; the clip, filmstrip and cache removals
// ignore their failures. The rows go at once; the files (thousands of
// filmstrip stills, gigabytes of caches) are handed off the command thread.
error::Result<app::HandOff> remove_video(app::App& app, db::Db& db, std::string_view video_id, const i18n::Msg& busy);

// What is kept on disk for a video (artifacts, rendered clips, filmstrips,
// cache files); only the artifacts' removal can fail.
error::Result<void> remove_video_files(const std::filesystem::path& data_dir, std::string_view video_id);

// For a run that ends after its video may have gone: removes what it left
// for the video when no row has the id any more.
void drop_if_video_gone(const std::filesystem::path& data_dir, db::Db& db, std::string_view video_id);

// At start-up: removes the artifact folders that no video row names (a run
// that wrote after its video was deleted, a crash between row and folder).
// The number removed; none when the rows cannot be read.
std::size_t remove_orphaned_artifacts(const std::filesystem::path& data_dir, db::Db& db);

// Deletes the files of `dir` named "{video_id}." and more, when `dir` lies
// below `data_dir`; never fails and never enters subdirectories.
void remove_prefixed_files(const std::filesystem::path& data_dir, const std::filesystem::path& dir,
                           std::string_view video_id);

// storage_usage, clear_cache and delete_video.
void register_commands(app::Registry& registry);

}  // namespace commands::storage
