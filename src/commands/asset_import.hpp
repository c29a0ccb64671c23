#pragma once
// Imports into the media library: a local file or a link becomes a stored
// copy under "library/<kind folder>", optionally cut to a span, and a row of
// table asset. Each import works in its own folder of "cache/library-import",
// which is removed however the import ends; start-up removes any that a killed
// process left. Progress goes to "library://import" with the request id the
// interface chose.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "store/asset.hpp"

namespace commands::asset {

namespace fs = std::filesystem;
using store::asset::AssetKind;

struct AssetSourceInput {
  enum class Type { File, Url };
  Type type = Type::File;
  std::string path;  // File
  std::string url;   // Url
  std::string title;
  double duration_secs = 0;
};

// The span to keep, in seconds of the source.
struct Trim {
  double start = 0;
  double end = 0;
};

struct ImportedFile {
  std::string name;
  std::string path;
  std::optional<std::string> source_url;
  std::optional<std::int64_t> duration_ms;
};

// The argument decoders' words follow the reader's ("missing field `path`").
std::expected<AssetSourceInput, std::string> decode_source(const nlohmann::json& value);
std::expected<std::optional<Trim>, std::string> decode_trim(const nlohmann::json& value);

// The lower-cased extension of `path` when the kind takes it, else
// InvalidInput with the kind's key and "ext".
error::Result<std::string> check_extension(AssetKind kind, const fs::path& path);

// The video bitrate in kbit/s of a cut of footage of this frame size.
std::uint32_t cut_bitrate_kbps(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height);
// Whether a link's trim is fetched as a section rather than cut afterwards.
bool downloads_section(const Trim& trim, double duration_secs);
// A probed length in whole milliseconds; none unless above 0.
std::optional<std::int64_t> duration_ms_of(double duration_secs);

// The folder of one running import below `data_dir`, and the one holding them all.
fs::path import_work_root(const fs::path& data_dir);
// Removes whatever imports of an earlier process left behind.
void remove_stale_import_folders(const fs::path& data_dir);
// Removes the stored copies no item refers to: an import killed after storing
// its copy and before writing its row. Nothing is removed when the rows cannot be read.
void remove_orphaned_copies(db::Db& db, const fs::path& data_dir);

// stage is "downloading" or "trimming".
using ImportProgressFn = std::function<void(std::string_view stage, double fraction)>;

// The blocking part of an import: fetch or take the file, cut it, store the copy.
error::Result<ImportedFile> import_asset_worker(const fs::path& data_dir, AssetKind kind,
                                                const AssetSourceInput& source, const std::optional<Trim>& trim,
                                                const ImportProgressFn& progress);

// The payload of "library://import"; a fraction that is not finite is sent as
// 0, any other is clamped to 0..1.
nlohmann::ordered_json import_progress_json(std::string_view request_id, std::string_view stage, double fraction,
                                            std::string_view status, const std::optional<std::string>& error);

}  // namespace commands::asset
