#pragma once
// The assets tree (downloaded tools, models, fonts and library media) and the
// embedded manifest of what can be downloaded for this platform.
//
//   root / "bin"         tools: ffmpeg, ffprobe, yt-dlp, llama-server, deno
//   root / "models"      model files
//   root / "fonts"       built-in fonts
//   root / "ort-libs", "llama-libs"   runtime libraries
//   root / "images", "songs", "footage", "sfx"   built-in library media
//   root / "deno-cache"  the script runtime's cache, used by yt-dlp
//
// Tools are looked up in root / "bin" first, then on the system PATH, so the
// distribution's ffmpeg and yt-dlp serve until a download replaces them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/process.hpp"
#include "error/error.hpp"

namespace config::assets {

// The platform group of this build's downloads, beside "common".
inline constexpr std::string_view kPlatformGroup = "linux-x86_64";
// The groups this build installs, in order.
std::span<const std::string_view> platform_groups();

// First call wins; later calls are ignored.
void set_root(std::filesystem::path root);
// Stops the process when no root was set: start-up sets it before any command runs.
const std::filesystem::path& root();
// The root, or nothing before set_root: for callers that skip work without it.
std::optional<std::filesystem::path> root_if_set();

// root / "bin" / name, whether or not it exists.
std::filesystem::path bundled_tool_path(std::string_view name);
// The tool to start: root / "bin" / name when that is an executable file that
// passes matches_manifest, else
// the first executable `name` on PATH, else root / "bin" / name (starting it
// then fails with a clear "not found").
std::filesystem::path tool_path(std::string_view name);
// Where a tool sits in a Windows assets tree: any extension replaced by "exe".
std::string windows_tool_file_name(std::string_view name);

std::filesystem::path model_path(std::string_view file);
std::filesystem::path fonts_dir();

// PATH lists. The Unix form joins with ":" and cannot hold an entry containing
// ":"; the Windows form joins with ";", quotes an entry containing ";", and
// cannot hold an entry containing a double quote. None when it cannot join.
std::optional<std::string> join_path_list(std::span<const std::string> entries);
std::optional<std::string> join_path_list_windows(std::span<const std::string> entries);
std::vector<std::string> split_path_list(std::string_view list);

// PATH for a tool run: root / "bin" first, then every inherited entry in order.
std::optional<std::string> tool_search_path(std::optional<std::string_view> inherited);

// Prepares a yt-dlp command so it finds ffmpeg and its script runtime: PATH as
// tool_search_path (left as inherited when it cannot be joined) and DENO_DIR.
void configure_tool_env(config::process::Command& command);

// Where the asset host serves the manifest's paths unless overridden.
inline constexpr std::string_view kDefaultAssetBaseUrl = "https://downloads.brolvek.app/assets";

// BROLVEK_ASSET_BASE_URL (or, when that is unset, BROLVEK_ASSETS_BASE_URL)
// without trailing "/"; none when unset, empty or only slashes.
std::optional<std::string> asset_base_url_override();
std::optional<std::string> base_url_from(std::optional<std::string_view> value);

// ---- The manifest ----

struct ManifestFile {
  std::string path;  // group "/" directory "/" rest
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const ManifestFile&) const = default;
};

struct Manifest {
  std::vector<ManifestFile> files;
};

// One file this platform installs, with its place relative to the assets root.
struct PlatformEntry {
  ManifestFile file;
  std::filesystem::path install_path;
  bool operator==(const PlatformEntry&) const = default;
};

// Reads "files" (required; other keys ignored); each file needs "path", "size"
// and "sha256". Trailing whitespace is allowed, anything else is a Json error.
error::Result<Manifest> parse_manifest(std::string_view text);

// The file's entry when its group is one of `groups` and its directory is known.
std::optional<PlatformEntry> manifest_group(std::span<const std::string_view> groups, const ManifestFile& file);

// The entries of a manifest for `groups`, in manifest order.
std::vector<PlatformEntry> platform_entries(const Manifest& manifest, std::span<const std::string_view> groups);

// The embedded manifest's entries for this platform; parsed once, kept for the
// life of the process.
const std::vector<PlatformEntry>& manifest_entries();
std::string_view embedded_manifest();

// ---- Files the asset host describes ----
// Besides the files it pins with their size and SHA-256, the embedded manifest
// names data files ("hosted") whose sizes and digests the asset host's own
// manifest gives: a document of the same form at `manifest` below the base
// URL. Only the files named here are taken from it, and only data directories
// may be named (no "bin" or library folder), so a host can never add a file
// that would be run. A file is still installed only once its digest matches.

struct HostedFiles {
  std::string manifest;            // the host's manifest, relative to the base URL
  std::vector<std::string> paths;  // manifest paths, in install order
};

// The "hosted" object of a manifest (none: nothing hosted); a Json error when
// it is malformed or names a path outside this platform's data directories.
error::Result<HostedFiles> parse_hosted(std::string_view text);
// The embedded manifest's; parsed once.
const HostedFiles& hosted_files();

// The entries of a host's manifest that `hosted` names, in `hosted` order; a
// named file the host does not list is left out. A Json error when the
// document is malformed or a named file's sha256 is not 64 hexadecimal digits.
error::Result<std::vector<PlatformEntry>> hosted_entries(std::string_view host_manifest, const HostedFiles& hosted);

// The pinned entries, then the hosted ones whose install path none of them has.
std::vector<PlatformEntry> with_hosted(std::span<const PlatformEntry> pinned, std::span<const PlatformEntry> hosted);

// Whether a file of the assets tree may be run or loaded: a file the manifest
// lists must still have its length and SHA-256 (the digest is cached while the
// file keeps its modification time and length); other files were placed by
// hand and pass.
bool matches_manifest(const std::filesystem::path& file, std::span<const PlatformEntry> entries);


}  // namespace config::assets
