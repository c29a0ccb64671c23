/*
 * Works out which files of the manifest are required and missing, and fetches those one after
 * another. Both status and install_missing start from required_set and test each entry with
 * is_present, so they agree on what is still to do. Nothing is remembered between calls: the files
 * on disk are the state, and a run that was cut short is taken up again by calling install_missing
 * anew.
 */
#include "clients/assets.hpp"

#include "clients/assets/hosted.hpp"

#include <fmt/format.h>

namespace clients::assets {

namespace {

// The parts of a relative path, split at "/" and "\" alike.
std::vector<std::string> parts_of(std::string_view path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      // Empty parts are dropped, so leading, doubled and trailing separators do not matter:
      // "fonts//a\b/" gives fonts, a, b. The exchange leaves current empty for the next part.
      if (!current.empty()) parts.push_back(std::exchange(current, {}));
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

}  // namespace

bool is_hidden(const fs::path& install_path, const HiddenSet& hidden) {
  if (hidden.empty()) return false;
  auto wanted = parts_of(install_path.generic_string());
  for (const auto& path : hidden) {
    if (parts_of(path) == wanted) return true;
  }
  return false;
}

std::vector<ManifestEntry> required_set(std::span<const ManifestEntry> entries, const HiddenSet& hidden) {
  std::vector<ManifestEntry> out;
  for (const auto& entry : entries) {
    if (!is_hidden(entry.install_path, hidden)) out.push_back(entry);
  }
  return out;
}

bool is_present(const fs::path& root, const ManifestEntry& entry) {
  std::error_code ec;
  // The link itself is looked at, not its target, so a symbolic link counts as missing even when
  // it leads to a file of the right length.
  auto file = fs::symlink_status(root / entry.install_path, ec);
  if (ec || !fs::is_regular_file(file)) return false;
  auto size = fs::file_size(root / entry.install_path, ec);
  return !ec && size == entry.file.size;
}

AssetsStatus status(const fs::path& root, std::span<const ManifestEntry> entries, const HiddenSet& hidden) {
  AssetsStatus out;
  for (const auto& entry : required_set(entries, hidden)) {
    out.total_bytes += entry.file.size;
    out.total_count += 1;
    if (is_present(root, entry)) out.present_bytes += entry.file.size;
    else out.pending_count += 1;
  }
  // An empty required set is ready, with all its totals at zero.
  out.ready = out.pending_count == 0;
  return out;
}

AssetsStatus status(const fs::path& root, const HiddenSet& hidden) {
  return status(root, hosted::known_entries(root), hidden);
}

std::string join_base_url(std::string_view base_url, const ManifestEntry& entry) {
  return fmt::format("{}/{}", base_url, entry.file.path);
}

AssetUrlSource base_url_source(std::string base_url) {
  return [base = std::move(base_url)](const ManifestEntry& entry) -> error::Result<std::string> {
    return join_base_url(base, entry);
  };
}

std::string asset_base_url() {
  return config::assets::asset_base_url_override().value_or(std::string(config::assets::kDefaultAssetBaseUrl));
}

error::Result<void> install_missing(const fs::path& root, std::span<const ManifestEntry> entries,
                                   const AssetUrlSource& urls, const HiddenSet& hidden, const ProgressSink& sink,
                                   const StopFn& is_stopped, const download::Settings& settings) {
  const auto required = required_set(entries, hidden);
  // Files already present count as done from the start. With 100 bytes required and 30 present, a
  // missing file of 20 bytes takes the progress from 30 to 50, a fraction of 0.5.
  std::uint64_t total = 0, done = 0;
  for (const auto& entry : required) {
    total += entry.file.size;
    if (is_present(root, entry)) done += entry.file.size;
  }
  for (std::size_t i = 0; i < required.size(); ++i) {
    // Tested before each file, present or not. Files finished before a stop keep their place and
    // are skipped by the next run.
    if (is_stopped && is_stopped()) return error::fail(error::asset_download("cancelled"));
    const auto& entry = required[i];
    if (is_present(root, entry)) continue;
    download::ProgressContext context{sink, entry.install_path.string(), i, required.size(), done, total};
    auto fetched = download::download([&] { return urls(entry); }, root / entry.install_path, entry.file.size,
                                      entry.file.sha256, is_stopped, context, settings);
    if (!fetched) return fetched;
    done += entry.file.size;
    if (sink)
      sink({"running", context.current_file, i, required.size(), done, total, fraction_of(done, total), std::nullopt});
  }
  return {};
}

}  // namespace clients::assets
