#pragma once
// The on-demand files of the assets tree: which of the manifest's files this
// machine still lacks, and the run that installs them in manifest order.
//
// The required set is the platform's manifest entries less the built-in
// library files the user deleted (the hidden paths), which are never fetched
// again. A file counts as present when a regular file of the manifest's length
// lies at its install path; presence never hashes (the download did, before
// the file got its name).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/assets/download.hpp"
#include "config/assets.hpp"
#include "error/error.hpp"

namespace clients::assets {

namespace fs = std::filesystem;
using ManifestEntry = config::assets::PlatformEntry;
// Relative paths of deleted built-ins, "/" or "\" between their parts.
using HiddenSet = std::vector<std::string>;

struct AssetsStatus {
  bool ready = true;
  std::uint64_t total_bytes = 0;
  std::uint64_t present_bytes = 0;
  std::uint64_t pending_count = 0;
  std::uint64_t total_count = 0;
  bool operator==(const AssetsStatus&) const = default;
};
constexpr auto describe_json(const AssetsStatus*) {
  using namespace json::record;
  using S = AssetsStatus;
  return record<S>("AssetsStatus", field("ready", &S::ready), field("total_bytes", &S::total_bytes),
                   field("present_bytes", &S::present_bytes), field("pending_count", &S::pending_count),
                   field("total_count", &S::total_count));
}

// Whether `install_path` names the same path as one of `hidden`, part by part.
bool is_hidden(const fs::path& install_path, const HiddenSet& hidden);
std::vector<ManifestEntry> required_set(std::span<const ManifestEntry> entries, const HiddenSet& hidden);
bool is_present(const fs::path& root, const ManifestEntry& entry);

AssetsStatus status(const fs::path& root, std::span<const ManifestEntry> entries, const HiddenSet& hidden);
// Over the embedded manifest's files and the hosted ones the kept host manifest gives.
AssetsStatus status(const fs::path& root, const HiddenSet& hidden);

// Gives each required file its URL, asked again at every attempt.
using AssetUrlSource = std::function<error::Result<std::string>(const ManifestEntry&)>;
// "{base}/{manifest path}".
std::string join_base_url(std::string_view base_url, const ManifestEntry& entry);
AssetUrlSource base_url_source(std::string base_url);

// The asset base URL: BROLVEK_ASSET_BASE_URL when set, else the default.
std::string asset_base_url();

// Downloads every missing file of the required set; the first failure ends the
// run. A "running" event follows each finished file.
error::Result<void> install_missing(const fs::path& root, std::span<const ManifestEntry> entries,
                                   const AssetUrlSource& urls, const HiddenSet& hidden, const ProgressSink& sink,
                                   const StopFn& is_stopped, const download::Settings& settings = {});

}  // namespace clients::assets
