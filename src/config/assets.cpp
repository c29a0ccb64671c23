/*
 * Works out where downloaded files belong below the assets root and which of them this platform
 * uses. The embedded manifest feeds two routes: its "files" become pinned entries through
 * parse_manifest and platform_entries, while its "hosted" names get size and digest from the
 * host's manifest in hosted_entries; with_hosted merges both. tool_path uses the pinned entries to
 * check a bundled program before choosing it, and otherwise searches PATH. Results of digest
 * checks are shared between threads under a mutex. The root must be set before a function that
 * builds paths from it is called; root_if_set is the one that copes without it.
 */
#include "config/assets.hpp"

#include "config/once_path.hpp"
#include "config/sha256.hpp"
#include "error/recent.hpp"
#include "error/try.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

namespace config::assets {
namespace fs = std::filesystem;

namespace {

config::once_path::OncePath g_root;

// The first component of a manifest path must be one of these, or manifest_group drops the file.
constexpr std::array<std::string_view, 2> kGroups = {"common", kPlatformGroup};

// Manifest directory -> directory below the assets root; whether its files are
// run or loaded as code.
struct InstallDir {
  std::string_view manifest_dir;
  std::string_view install_dir;
  // parse_hosted refuses paths in a directory marked here, so a new directory holding programs or
  // libraries must set it.
  bool code = false;
};
// Two manifest directories may share an install directory, as "models" and "whisper-coreml" do;
// their file names must then differ, or both entries get the same install path. A directory
// without a row is not installed.
constexpr std::array<InstallDir, 10> kInstallDirs = {{
    {"bin", "bin", true},
    {"sfx", "sfx"},
    {"fonts", "fonts"},
    {"songs", "songs"},
    {"models", "models"},
    {"images", "images"},
    {"footage", "footage"},
    {"ort-libs", "ort-libs", true},
    {"llama-libs", "llama-libs", true},
    {"whisper-coreml", "models"},
}};

// Ours: the Linux and common groups. No Linux file is pinned here yet: the
// distribution's tools stand in for the downloadable ones, and the model files
// and the built-in library media are named under "hosted", their sizes and
// digests coming from the asset host's own manifest.
constexpr std::string_view kEmbeddedManifest = R"json({
  "schemaVersion": 1,
  "generated": "2026-12-16T00:00:00Z",
  "description": "Files Brolvek downloads on demand, by platform group.",
  "versions": {},
  "platformTriples": { "linux-x86_64": "x86_64-unknown-linux-gnu" },
  "groups": {
    "common": { "appliesTo": ["linux-x86_64"] },
    "linux-x86_64": { "appliesTo": ["linux-x86_64"] }
  },
  "files": [],
  "hosted": {
    "manifest": "assets-manifest.json",
    "paths": [
      "linux-x86_64/models/face_detection_yunet_2023mar_dynamic.onnx",
      "linux-x86_64/models/w600k_mbf.onnx",
      "linux-x86_64/models/campplus_sv_zh_en_16k.onnx",
      "linux-x86_64/models/voice_gender_ecapa_16k.onnx",
      "linux-x86_64/models/lr_asd.onnx",
      "linux-x86_64/models/Qwen3.5-9B-UD-Q4_K_XL.gguf",
      "linux-x86_64/images/autumn-02.jpg",
      "linux-x86_64/images/business-02.jpg",
      "linux-x86_64/images/busy-city-04.jpg",
      "linux-x86_64/images/city-skyline-01.jpg",
      "linux-x86_64/images/countryside-01.jpg",
      "linux-x86_64/images/desert-04.jpg",
      "linux-x86_64/images/forest-01.jpg",
      "linux-x86_64/images/history-04.jpg",
      "linux-x86_64/images/lake-river-02.jpg",
      "linux-x86_64/images/mountains-01.jpg",
      "linux-x86_64/images/nature-05.jpg",
      "linux-x86_64/images/night-sky-05.jpg",
      "linux-x86_64/images/sea-ocean-01.jpg",
      "linux-x86_64/images/sunset-sky-02.jpg",
      "linux-x86_64/images/waterfall-01.jpg",
      "linux-x86_64/songs/lofi-walking-away.mp3",
      "linux-x86_64/songs/chill-pretty-little-lies.mp3",
      "linux-x86_64/songs/electronic-comfort-game-2.mp3",
      "linux-x86_64/songs/electronic-comfort-game-3.mp3",
      "linux-x86_64/songs/rock-classic.mp3",
      "linux-x86_64/songs/hype-abducted.mp3",
      "linux-x86_64/songs/hype-carnival-of-souls.mp3",
      "linux-x86_64/sfx/censor-beep.wav",
      "linux-x86_64/sfx/glitch-chop.wav",
      "linux-x86_64/sfx/glitch-static.wav",
      "linux-x86_64/sfx/glitch-warp.wav",
      "linux-x86_64/sfx/pop.wav",
      "linux-x86_64/sfx/slap.wav",
      "linux-x86_64/footage/coding-01.mp4",
      "linux-x86_64/footage/coding-05.mp4",
      "linux-x86_64/footage/couples-fighting-01.mp4",
      "linux-x86_64/footage/couples-fighting-07.mp4",
      "linux-x86_64/footage/dancing-01.mp4",
      "linux-x86_64/footage/dancing-08.mp4",
      "linux-x86_64/footage/drone-shots-01.mp4",
      "linux-x86_64/footage/drone-shots-28.mp4",
      "linux-x86_64/footage/happy-people-03.mp4",
      "linux-x86_64/footage/happy-people-13.mp4",
      "linux-x86_64/footage/happy-people-18.mp4",
      "linux-x86_64/footage/landscapes-aerial-02.mp4",
      "linux-x86_64/footage/landscapes-aerial-09.mp4",
      "linux-x86_64/footage/meditation-01.mp4",
      "linux-x86_64/footage/meditation-02.mp4",
      "linux-x86_64/footage/nature-aerials-10.mp4",
      "linux-x86_64/footage/nature-aerials-37.mp4",
      "linux-x86_64/footage/nature-aerials-40.mp4",
      "linux-x86_64/footage/nature-aerials-42.mp4",
      "linux-x86_64/footage/office-work-02.mp4",
      "linux-x86_64/footage/office-work-04.mp4",
      "linux-x86_64/footage/office-work-06.mp4",
      "linux-x86_64/footage/praying-02.mp4",
      "linux-x86_64/footage/praying-03.mp4",
      "linux-x86_64/footage/praying-06.mp4",
      "linux-x86_64/footage/praying-10.mp4",
      "linux-x86_64/footage/sad-person-02.mp4",
      "linux-x86_64/footage/sad-person-03.mp4",
      "linux-x86_64/footage/sad-person-04.mp4",
      "linux-x86_64/footage/sunset-04.mp4",
      "linux-x86_64/footage/sunset-17.mp4"
    ]
  }
}
)json";

// The file type is tested as well because X_OK on a directory only means that it can be searched.
bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// What the last check of a downloaded file found, valid while the file keeps
// its modification time and length.
struct Checked {
  fs::file_time_type modified;
  std::uintmax_t size = 0;
  // Also false when the digest could not be computed; that answer is kept too, until the time or
  // length changes.
  bool matches = false;
};
// Guards g_checked. It is held for the lookup and for the store, not while a file is being hashed.
std::mutex g_checked_mutex;
std::map<fs::path, Checked> g_checked;

// "a//" becomes "a" and "///" becomes empty. The result is a view into the argument and lives no
// longer than it.
std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Points into the constant table, so the pointer stays valid; null for an unknown directory.
const InstallDir* install_dir_of(std::string_view manifest_dir) {
  for (const auto& d : kInstallDirs)
    if (d.manifest_dir == manifest_dir) return &d;
  return nullptr;
}

// "dir" of "group/dir/rest".
std::string_view manifest_dir_of(std::string_view path) {
  // "common/fonts/a.ttf" gives "fonts", and so does "common/fonts". A path without a slash gives
  // an empty view, which matches no row of kInstallDirs.
  auto first = path.find('/');
  if (first == std::string_view::npos) return {};
  std::string_view rest = path.substr(first + 1);
  return rest.substr(0, rest.find('/'));
}

// Accepts upper and lower case. The lambda takes unsigned char because isxdigit is undefined for
// negative values.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Turns the parser's exception into a Json error, so callers deal with results only.
error::Result<nlohmann::json> parse_document(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return error::fail(error::json(e.what()));
  }
}

// For a broken embedded manifest, which no caller could recover from: the message goes to stderr
// and the process aborts.
[[noreturn]] void stop(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

std::span<const std::string_view> platform_groups() { return kGroups; }

void set_root(fs::path root) { g_root.set(std::move(root)); }

const fs::path& root() {
  return config::once_path::require(g_root, "assets root not initialized \u2014 call config::assets::set_root() at startup");
}

// The only access here that allows for a missing root; it hands out a copy.
std::optional<fs::path> root_if_set() {
  const fs::path* r = g_root.get();
  return r ? std::optional<fs::path>(*r) : std::nullopt;
}

// Only builds the path; whether the file exists is left to the caller.
fs::path bundled_tool_path(std::string_view name) { return root() / "bin" / fs::path(name); }

bool matches_manifest(const fs::path& file, std::span<const PlatformEntry> entries) {
  // Compares names without touching the disk, so file must be spelled starting from root(): with
  // the root "/data/assets", "/data/assets/bin/ffmpeg" becomes "bin/ffmpeg", the form install_path
  // has.
  const auto relative = file.lexically_relative(root());
  const PlatformEntry* entry = nullptr;
  for (const auto& e : entries)
    if (e.install_path == relative) entry = &e;
  if (!entry) return true;  // placed by hand: not ours to judge
  std::error_code ec;
  // The length is compared first because it is cheap; a partly downloaded file fails here without
  // being hashed.
  auto size = fs::file_size(file, ec);
  if (ec || size != entry->file.size) return false;
  // Taken before hashing. If the file changes during the hash, the stored time is the older one,
  // and the next call checks again.
  auto modified = fs::last_write_time(file, ec);
  if (ec) return false;
  {
    std::lock_guard lock(g_checked_mutex);
    auto found = g_checked.find(file);
    // Both time and length must equal the remembered ones; otherwise the file is hashed again and
    // the record replaced.
    if (found != g_checked.end() && found->second.modified == modified && found->second.size == size)
      return found->second.matches;
  }
  // Runs without the lock, so a large file does not hold up checks of others. Two threads may hash
  // the same file at once; the later one just stores its answer over the first.
  auto digest = config::sha256::file_hex(file);
  bool matches = digest && config::sha256::same_digest(*digest, entry->file.sha256);
  std::lock_guard lock(g_checked_mutex);
  g_checked[file] = {modified, size, matches};
  return matches;
}

fs::path tool_path(std::string_view name) {
  fs::path bundled = bundled_tool_path(name);
  // A bundled program comes before one from PATH, but only if it is executable and passes the
  // check against the pinned entries. A mismatch is logged and the search goes on.
  if (is_executable_file(bundled)) {
    if (matches_manifest(bundled, manifest_entries())) return bundled;
    error::recent::log(bundled.string() + " does not match its download; not running it");
  }
  // A name with a slash is a path of its own and is not looked up in PATH.
  if (name.find('/') == std::string_view::npos) {
    if (const char* path = std::getenv("PATH")) {
      // Directories are tried in PATH order and the first executable file wins.
      for (const auto& dir : split_path_list(path)) {
        fs::path candidate = fs::path(dir) / fs::path(name);
        if (is_executable_file(candidate)) return candidate;
      }
    }
  }
  return bundled;
}

std::string windows_tool_file_name(std::string_view name) {
  // Replaces an existing extension instead of adding to it: "ffmpeg" and "ffmpeg.old" both give
  // "ffmpeg.exe".
  return fs::path(name).replace_extension("exe").string();
}

fs::path model_path(std::string_view file) { return root() / "models" / fs::path(file); }

fs::path fonts_dir() { return root() / "fonts"; }

std::optional<std::string> join_path_list(std::span<const std::string> entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A PATH list has no way to quote a colon, so one such entry makes the whole list fail. No
    // entries at all give an empty string, not an absent value.
    if (entries[i].find(':') != std::string::npos) return std::nullopt;
    if (i > 0) out += ':';
    out += entries[i];
  }
  return out;
}

std::optional<std::string> join_path_list_windows(std::span<const std::string> entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    // Quotes are what protects a semicolon, so an entry that itself contains one cannot be
    // expressed and the whole list fails. An entry "a;b" is written with quotes around it.
    if (e.find('"') != std::string::npos) return std::nullopt;
    if (i > 0) out += ';';
    if (e.find(';') != std::string::npos) out += '"' + e + '"';
    else out += e;
  }
  return out;
}

std::vector<std::string> split_path_list(std::string_view list) {
  // Empty entries (which would mean "the current directory") are dropped.
  std::vector<std::string> out;
  std::size_t start = 0;
  // For "/a::/b" the ranges are 0 to 2, 3 to 3 and 4 to 6, giving "/a" and "/b". The last step
  // sets start to 7, past the size of 6, which ends the loop.
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> tool_search_path(std::optional<std::string_view> inherited) {
  // The bundled directory goes first, so a child process finds those programs before the system's.
  std::vector<std::string> entries = {(root() / "bin").string()};
  if (inherited) {
    for (auto& e : split_path_list(*inherited)) entries.push_back(std::move(e));
  }
  // Inherited entries were split at colons and cannot contain one, so this fails only when the
  // root's own path does.
  return join_path_list(entries);
}

void configure_tool_env(config::process::Command& command) {
  const char* inherited = std::getenv("PATH");
  auto path = tool_search_path(inherited ? std::optional<std::string_view>(inherited) : std::nullopt);
  // When no list could be built, the command's PATH entry is left as it was.
  if (path) command.env["PATH"] = *path;
  // Deno keeps its cache in DENO_DIR; this places it below the assets root.
  command.env["DENO_DIR"] = (root() / "deno-cache").string();
}

// Absent, empty and slash-only values all mean that no address is given. Trailing slashes are cut.
std::optional<std::string> base_url_from(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = trim_trailing_slashes(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> asset_base_url_override() {
  for (const char* name : {"BROLVEK_ASSET_BASE_URL", "BROLVEK_ASSETS_BASE_URL"}) {
    const char* value = std::getenv(name);
    // The first variable that is set decides, even if its value is empty; the second is then not
    // consulted.
    if (value) return base_url_from(value);
  }
  return std::nullopt;
}

// One malformed entry fails the whole manifest. The digest only has to be a string here;
// hosted_entries checks its form. Keys not asked for are ignored.
error::Result<Manifest> parse_manifest(std::string_view text) {
  BROLVEK_TRY(parsed, parse_document(text));
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return error::fail(error::json("invalid type: expected struct Manifest"));
  auto files = doc.find("files");
  if (files == doc.end()) return error::fail(error::json("missing field `files`"));
  if (!files->is_array()) return error::fail(error::json("invalid type: expected a sequence for `files`"));
  Manifest out;
  for (const auto& f : *files) {
    if (!f.is_object()) return error::fail(error::json("invalid type: expected struct ManifestFile"));
    // Must come before the f[...] reads: on a const JSON object, operator[] requires the key to
    // exist.
    for (const char* key : {"path", "size", "sha256"})
      if (!f.contains(key)) return error::fail(error::json(std::string("missing field `") + key + "`"));
    if (!f["path"].is_string()) return error::fail(error::json("invalid type: expected a string for `path`"));
    // The parser stores non-negative integers as unsigned, so -1 and 1.0 are both refused.
    if (!f["size"].is_number_unsigned()) return error::fail(error::json("invalid type: expected u64 for `size`"));
    if (!f["sha256"].is_string()) return error::fail(error::json("invalid type: expected a string for `sha256`"));
    out.files.push_back({f["path"].get<std::string>(), f["size"].get<std::uint64_t>(), f["sha256"].get<std::string>()});
  }
  return out;
}

// Splits "common/whisper-coreml/a/b.bin" into the group "common", the directory "whisper-coreml"
// and the rest "a/b.bin", and gives the install path "models/a/b.bin". Nothing is returned for a
// group not in groups, a directory without a row or a path with fewer than two slashes.
std::optional<PlatformEntry> manifest_group(std::span<const std::string_view> groups, const ManifestFile& file) {
  std::string_view path = file.path;
  auto first = path.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view group = path.substr(0, first);
  bool known_group = false;
  for (auto g : groups) known_group = known_group || g == group;
  if (!known_group) return std::nullopt;

  auto second = path.find('/', first + 1);
  const InstallDir* install = install_dir_of(manifest_dir_of(path));
  if (!install || second == std::string_view::npos) return std::nullopt;

  std::string_view rest = path.substr(second + 1);
  return PlatformEntry{file, fs::path(install->install_dir) / fs::path(rest)};
}

// Files of other platforms are left out without an error; the rest keep the manifest's order.
std::vector<PlatformEntry> platform_entries(const Manifest& manifest, std::span<const std::string_view> groups) {
  std::vector<PlatformEntry> out;
  for (const auto& file : manifest.files)
    if (auto entry = manifest_group(groups, file)) out.push_back(std::move(*entry));
  return out;
}

std::string_view embedded_manifest() { return kEmbeddedManifest; }

error::Result<HostedFiles> parse_hosted(std::string_view text) {
  using Json = nlohmann::json;
  BROLVEK_TRY(parsed, parse_document(text));
  const Json& doc = *parsed;
  HostedFiles out;
  // A manifest without a "hosted" part is valid and simply names no hosted files.
  if (!doc.is_object() || !doc.contains("hosted")) return out;
  const Json& hosted = doc["hosted"];
  if (!hosted.is_object() || !hosted.contains("manifest") || !hosted["manifest"].is_string() ||
      !hosted.contains("paths") || !hosted["paths"].is_array())
    return error::fail(error::json("invalid type: expected struct Hosted with `manifest` and `paths`"));
  out.manifest = hosted["manifest"].get<std::string>();
  for (const auto& path : hosted["paths"]) {
    if (!path.is_string()) return error::fail(error::json("invalid type: expected a string in `paths`"));
    // Only the path matters to manifest_group here, so size and digest are placeholders. Its
    // success also guarantees that install_dir_of finds a row, which makes reading the code flag
    // after it valid.
    std::string text = path.get<std::string>();
    // Code is pinned by this program's own manifest or not fetched at all.
    if (!manifest_group(platform_groups(), {text, 0, {}}) || install_dir_of(manifest_dir_of(text))->code)
      return error::fail(error::json("hosted path `" + text + "` is not a data file of this platform"));
    out.paths.push_back(std::move(text));
  }
  return out;
}

const HostedFiles& hosted_files() {
  // Built once on first use, with thread-safe initialisation by the language; later calls return
  // the same object.
  static const HostedFiles hosted = [] {
    auto parsed = parse_hosted(kEmbeddedManifest);
    if (!parsed) stop("embedded assets-manifest.json is valid");
    return std::move(*parsed);
  }();
  return hosted;
}

// Takes only the names listed in hosted, so whatever else the host's manifest contains is ignored.
// The first file with an equal path is used.
error::Result<std::vector<PlatformEntry>> hosted_entries(std::string_view host_manifest, const HostedFiles& hosted) {
  BROLVEK_TRY(manifest, parse_manifest(host_manifest));
  std::vector<PlatformEntry> out;
  for (const auto& path : hosted.paths) {
    auto file = std::find_if(manifest->files.begin(), manifest->files.end(),
                             [&](const ManifestFile& f) { return f.path == path; });
    if (file == manifest->files.end()) continue;  // not offered by this host
    // A digest of the wrong form fails the whole call, so no entry is handed out that could not be
    // verified.
    if (!is_hex_digest(file->sha256))
      return error::fail(error::json("`" + path + "`: sha256 is not 64 hexadecimal digits"));
    // Dereferenced without a test because parse_hosted already accepted the same path for the same
    // groups; a HostedFiles built in another way must meet that condition.
    out.push_back(*manifest_group(platform_groups(), *file));
  }
  return out;
}

std::vector<PlatformEntry> with_hosted(std::span<const PlatformEntry> pinned, std::span<const PlatformEntry> hosted) {
  std::vector<PlatformEntry> out(pinned.begin(), pinned.end());
  for (const auto& entry : hosted) {
    // Compared by install path, not manifest path, because two entries with the same destination
    // would overwrite each other. The pinned one wins and keeps its size and digest.
    bool is_pinned = std::any_of(pinned.begin(), pinned.end(),
                                 [&](const PlatformEntry& p) { return p.install_path == entry.install_path; });
    if (!is_pinned) out.push_back(entry);
  }
  return out;
}

const std::vector<PlatformEntry>& manifest_entries() {
  // Parsed once and kept for the whole run, so the returned reference stays valid and tool_path
  // can ask for it on each call.
  static const std::vector<PlatformEntry> entries = [] {
    auto manifest = parse_manifest(kEmbeddedManifest);
    if (!manifest) stop("embedded assets-manifest.json is valid");
    return platform_entries(*manifest, platform_groups());
  }();
  return entries;
}

}  // namespace config::assets
