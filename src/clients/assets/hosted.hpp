#pragma once
// The asset host's own manifest, which gives the sizes and digests of the
// files the embedded manifest names as hosted (config::assets::HostedFiles).
//
// A download run fetches it first and keeps it in the assets root, so that the
// status between runs counts the hosted files too; before any run only the
// pinned files count. Its digests decide which downloaded files are kept, so
// the host is reached only over https (or plain http on this computer), and
// only the files the embedded manifest names are ever taken from it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "clients/assets/download.hpp"
#include "config/assets.hpp"
#include "error/error.hpp"

namespace clients::assets::hosted {

namespace fs = std::filesystem;
using ManifestEntry = config::assets::PlatformEntry;

// The kept copy of the host's manifest, below the assets root.
inline constexpr std::string_view kKeptFile = "assets-manifest.json";
// A larger answer is not a manifest.
inline constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;

// GET "{base_url}/{hosted.manifest}" in one attempt; failures read as those of
// a file download (AssetDownload texts naming the manifest).
error::Result<std::string> fetch(std::string_view base_url, const config::assets::HostedFiles& hosted,
                                 const StopFn& is_stopped, const download::Settings& settings);

// Fetches the host's manifest, reads its hosted entries and keeps it in the
// root. A document that cannot be read is an AssetIntegrity failure.
error::Result<std::vector<ManifestEntry>> refresh(const fs::path& root, std::string_view base_url,
                                                  const config::assets::HostedFiles& hosted, const StopFn& is_stopped,
                                                  const download::Settings& settings);

// The hosted entries of the kept manifest; none when there is none or it
// cannot be read (the next run fetches it again).
std::vector<ManifestEntry> kept_entries(const fs::path& root, const config::assets::HostedFiles& hosted);

// What a status or a run covers: the pinned entries, then the kept hosted ones.
std::vector<ManifestEntry> known_entries(const fs::path& root);

}  // namespace clients::assets::hosted
