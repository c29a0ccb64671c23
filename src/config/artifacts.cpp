#include "config/artifacts.hpp"

#include "config/once_path.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <system_error>

namespace config::artifacts {
namespace fs = std::filesystem;

namespace {

struct KindInfo {
  std::string_view key;
  std::string_view file;
  bool per_job;
};

constexpr std::array<KindInfo, 9> kKinds = {{
    {"transcript", "transcript.json", false},
    {"shots", "shots.json", false},
    {"faces", "faces.json", false},
    {"active_speaker", "active_speaker.json", false},
    {"diarize", "diarize.json", false},
    {"peaks", "peaks.bin", false},
    {"peaks_summary", "peaks.json", false},
    {"candidates", "candidates.json", true},
    {"editplan", "editplan.json", true},
}};

const KindInfo& info(ArtifactKind kind) { return kKinds.at(static_cast<std::size_t>(kind)); }

config::once_path::OncePath g_root;

error::AppError io_error(int code, const std::string& context) {
  return error::io(error::IoFailure{code, context + ": " + std::system_category().message(code)});
}

error::AppError invalid_id(std::string_view id) {
  return error::io(error::IoFailure{EINVAL, "invalid artifact id: \"" + std::string(id) + "\""});
}

// Removes a directory tree; a missing one is success.
error::Result<void> remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return error::fail(io_error(ec.value(), "remove " + dir.string()));
  return {};
}

// Writes all bytes to fd, then flushes them to disk, so the rename that follows
// never exposes a file whose content is not there yet.
int write_all_and_sync(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return errno;
  return 0;
}

// Temporaries are named ".<file>.tmp-<pid>-<n>": the writer's process id lets a
// later start-up tell a dead writer's leftovers from a live one's work.
constexpr std::string_view kTempMarker = ".tmp-";

std::string temp_name_for(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  std::string name = ".";
  name.append(target.filename().string());
  name.append(kTempMarker);
  name.append(std::to_string(::getpid()));
  name.push_back('-');
  name.append(std::to_string(counter.fetch_add(1)));
  return name;
}

// Flushes a directory's entries, so that a rename in it survives a crash.
// Filesystems that cannot flush a directory answer EINVAL; that is no failure.
int sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int code = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return code;
}

// The writer's process id in a temporary's name (".shots.json.tmp-<pid>-<n>"),
// or nothing when the name is not one of ours.
std::optional<pid_t> temp_writer(const std::string& name) {
  if (!name.starts_with('.')) return std::nullopt;
  const auto marker = name.rfind(kTempMarker);
  if (marker == std::string::npos || marker < 2) return std::nullopt;
  const char* first = name.data() + marker + kTempMarker.size();
  const char* last = name.data() + name.size();
  pid_t pid = 0;
  auto [dash, failed] = std::from_chars(first, last, pid);
  if (failed != std::errc() || dash == first || dash == last || *dash != '-' || pid <= 0) return std::nullopt;
  unsigned counter = 0;
  auto [end, bad] = std::from_chars(dash + 1, last, counter);
  if (bad != std::errc() || end == dash + 1 || end != last) return std::nullopt;
  return pid;
}

// A temporary is stale when its writer is gone. At start-up this process has
// written nothing yet, so one carrying its own id is an older process's.
bool writer_is_gone(pid_t pid) { return pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH); }

// Removes the stale temporaries directly in dir; returns how many.
std::size_t sweep_dir(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = temp_writer(it->path().filename().string());
    std::error_code type_ec;
    if (!pid || !it->is_regular_file(type_ec) || !writer_is_gone(*pid)) continue;
    std::error_code remove_ec;
    if (fs::remove(it->path(), remove_ec)) ++removed;
  }
  return removed;
}

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace

std::string_view file_name(ArtifactKind kind) { return info(kind).file; }
std::string_view map_key(ArtifactKind kind) { return info(kind).key; }
bool is_job_kind(ArtifactKind kind) { return info(kind).per_job; }

bool is_valid_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

void set_root(fs::path root) { g_root.set(std::move(root)); }

const fs::path& root() {
  return config::once_path::require(g_root, "artifacts root not set \u2014 call config::artifacts::set_root at startup");
}

fs::path video_artifact_path(std::string_view video_id, ArtifactKind kind) {
  if (!is_valid_id(video_id)) return {};
  return root() / fs::path(video_id) / fs::path(file_name(kind));
}

fs::path job_dir(std::string_view video_id, std::string_view job_id) {
  if (!is_valid_id(video_id) || !is_valid_id(job_id)) return {};
  return root() / fs::path(video_id) / "jobs" / fs::path(job_id);
}

fs::path job_artifact_path(std::string_view video_id, std::string_view job_id, ArtifactKind kind) {
  fs::path dir = job_dir(video_id, job_id);
  if (dir.empty()) return {};
  return dir / fs::path(file_name(kind));
}

std::string video_artifact_relative(std::string_view video_id, ArtifactKind kind) {
  if (!is_valid_id(video_id)) return {};
  return joined({video_id, file_name(kind)});
}

std::string job_artifact_relative(std::string_view video_id, std::string_view job_id, ArtifactKind kind) {
  if (!is_valid_id(video_id) || !is_valid_id(job_id)) return {};
  return joined({video_id, "jobs", job_id, file_name(kind)});
}

bool artifact_exists(std::string_view video_id, ArtifactKind kind) {
  fs::path p = video_artifact_path(video_id, kind);
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec) && !ec;
}

bool job_artifact_exists(std::string_view video_id, std::string_view job_id, ArtifactKind kind) {
  fs::path p = job_artifact_path(video_id, job_id, kind);
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec) && !ec;
}

error::Result<void> remove_artifact(std::string_view video_id, ArtifactKind kind) {
  if (!is_valid_id(video_id)) return error::fail(invalid_id(video_id));
  fs::path p = video_artifact_path(video_id, kind);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return error::fail(io_error(errno, "remove " + p.string()));
  return {};
}

error::Result<void> remove_video_dir(std::string_view video_id) {
  if (!is_valid_id(video_id)) return error::fail(invalid_id(video_id));
  return remove_tree(root() / fs::path(video_id));
}

error::Result<void> remove_job_dir(std::string_view video_id, std::string_view job_id) {
  if (!is_valid_id(video_id)) return error::fail(invalid_id(video_id));
  if (!is_valid_id(job_id)) return error::fail(invalid_id(job_id));
  return remove_tree(job_dir(video_id, job_id));
}

error::Result<std::optional<std::string>> read_bytes(const fs::path& path) {
  if (path.empty()) return std::optional<std::string>();  // an invalid id names no artifact
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return error::fail(io_error(errno, "read " + path.string()));
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int code = errno;
    ::close(fd);
    return error::fail(io_error(code, "read " + path.string()));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

error::Result<void> write_bytes(const fs::path& path, std::string_view bytes) {
  if (path.empty() || !path.has_filename()) return error::fail(io_error(EINVAL, "write artifact with no path"));
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return error::fail(io_error(ec.value(), "create " + parent.string()));
  }
  fs::path temp = parent / temp_name_for(path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return error::fail(io_error(errno, "write " + path.string()));
  int code = write_all_and_sync(fd, bytes);
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && ::rename(temp.c_str(), path.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temp.c_str());
    return error::fail(io_error(code, "write " + path.string()));
  }
  if (int synced = sync_directory(parent); synced != 0) return error::fail(io_error(synced, "write " + path.string()));
  return {};
}

std::size_t sweep_temporaries() {
  const fs::path* base = g_root.get();
  if (!base) return 0;
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator video(*base, ec), end; !ec && video != end; video.increment(ec)) {
    std::error_code type_ec;
    if (!video->is_directory(type_ec)) continue;
    removed += sweep_dir(video->path());
    std::error_code jobs_ec;
    for (fs::directory_iterator job(video->path() / "jobs", jobs_ec); !jobs_ec && job != end; job.increment(jobs_ec)) {
      if (job->is_directory(type_ec)) removed += sweep_dir(job->path());
    }
  }
  return removed;
}

error::Result<std::optional<nlohmann::ordered_json>> read_json(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return error::fail(bytes.error());
  if (!*bytes) return std::optional<nlohmann::ordered_json>();
  try {
    return std::optional<nlohmann::ordered_json>(nlohmann::ordered_json::parse(**bytes));
  } catch (const nlohmann::json::exception& e) {
    return error::fail(error::json(e.what()));
  }
}

error::Result<void> write_json(const fs::path& path, const nlohmann::ordered_json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return error::fail(error::json(e.what()));
  }
  return write_bytes(path, text);
}

// ---- diarize.json ----

namespace {

constexpr std::array<std::string_view, 3> kGenderNames = {"male", "female", "unknown"};

using Json = nlohmann::ordered_json;

std::string type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_float()) return "floating point";
  if (v.is_number()) return "integer";
  if (v.is_string()) return "string";
  if (v.is_array()) return "sequence";
  return "map";
}

error::AppError invalid_type(const Json& v, std::string_view expected) {
  return error::json("invalid type: " + type_name(v) + ", expected " + std::string(expected));
}

error::Result<const Json*> field(const Json& object, std::string_view name) {
  auto it = object.find(std::string(name));
  if (it == object.end()) return error::fail(error::json("missing field `" + std::string(name) + "`"));
  return &*it;
}

error::Result<std::string> read_string(const Json& object, std::string_view name) {
  auto v = field(object, name);
  if (!v) return error::fail(v.error());
  if (!(*v)->is_string()) return error::fail(invalid_type(**v, "a string"));
  return (*v)->get<std::string>();
}

error::Result<std::uint64_t> read_u64(const Json& object, std::string_view name) {
  auto v = field(object, name);
  if (!v) return error::fail(v.error());
  if (!(*v)->is_number_unsigned()) return error::fail(invalid_type(**v, "u64"));
  return (*v)->get<std::uint64_t>();
}

error::Result<std::int64_t> read_i64(const Json& object, std::string_view name) {
  auto v = field(object, name);
  if (!v) return error::fail(v.error());
  if ((*v)->is_number_unsigned()) {
    auto u = (*v)->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return error::fail(error::json("invalid value: integer out of range for i64"));
    return static_cast<std::int64_t>(u);
  }
  if (!(*v)->is_number_integer()) return error::fail(invalid_type(**v, "i64"));
  return (*v)->get<std::int64_t>();
}

error::Result<Gender> read_gender(const Json& object) {
  auto text = read_string(object, "gender");
  if (!text) return error::fail(text.error());
  for (std::size_t i = 0; i < kGenderNames.size(); ++i)
    if (*text == kGenderNames[i]) return static_cast<Gender>(i);
  return error::fail(error::json("unknown variant `" + *text + "`, expected one of `male`, `female`, `unknown`"));
}

error::Result<const Json*> read_array(const Json& object, std::string_view name) {
  auto v = field(object, name);
  if (!v) return error::fail(v.error());
  if (!(*v)->is_array()) return error::fail(invalid_type(**v, "a sequence"));
  return *v;
}

error::Result<SegmentSpeaker> read_segment(const Json& v) {
  if (!v.is_object()) return error::fail(invalid_type(v, "struct SegmentSpeaker"));
  auto start = read_i64(v, "start_ms");
  if (!start) return error::fail(start.error());
  auto end = read_i64(v, "end_ms");
  if (!end) return error::fail(end.error());
  auto speaker = read_u64(v, "speaker");
  if (!speaker) return error::fail(speaker.error());
  return SegmentSpeaker{*start, *end, *speaker};
}

error::Result<SpeakerInfo> read_speaker(const Json& v) {
  if (!v.is_object()) return error::fail(invalid_type(v, "struct SpeakerInfo"));
  auto speaker = read_u64(v, "speaker");
  if (!speaker) return error::fail(speaker.error());
  auto gender = read_gender(v);
  if (!gender) return error::fail(gender.error());
  return SpeakerInfo{*speaker, *gender};
}

error::Result<DiarizationAnalysis> diarization_from_value(const Json& root_value) {
  if (!root_value.is_object()) return error::fail(invalid_type(root_value, "struct DiarizationAnalysis"));
  DiarizationAnalysis out;
  auto video_id = read_string(root_value, "video_id");
  if (!video_id) return error::fail(video_id.error());
  auto model = read_string(root_value, "model");
  if (!model) return error::fail(model.error());
  auto count = read_u64(root_value, "speaker_count");
  if (!count) return error::fail(count.error());
  auto segments = read_array(root_value, "segments");
  if (!segments) return error::fail(segments.error());
  auto speakers = read_array(root_value, "speakers");
  if (!speakers) return error::fail(speakers.error());
  out.video_id = std::move(*video_id);
  out.model = std::move(*model);
  out.speaker_count = *count;
  for (const auto& s : **segments) {
    auto seg = read_segment(s);
    if (!seg) return error::fail(seg.error());
    out.segments.push_back(*seg);
  }
  for (const auto& s : **speakers) {
    auto sp = read_speaker(s);
    if (!sp) return error::fail(sp.error());
    out.speakers.push_back(*sp);
  }
  return out;
}

}  // namespace

std::string diarization_to_json(const DiarizationAnalysis& value) {
  Json segments = Json::array();
  for (const auto& s : value.segments)
    segments.push_back(Json{{"start_ms", s.start_ms}, {"end_ms", s.end_ms}, {"speaker", s.speaker}});
  Json speakers = Json::array();
  for (const auto& s : value.speakers)
    speakers.push_back(Json{{"speaker", s.speaker}, {"gender", kGenderNames.at(static_cast<std::size_t>(s.gender))}});
  Json out = Json::object();
  out["video_id"] = value.video_id;
  out["model"] = value.model;
  out["speaker_count"] = value.speaker_count;
  out["segments"] = std::move(segments);
  out["speakers"] = std::move(speakers);
  return out.dump();
}

error::Result<DiarizationAnalysis> diarization_from_json(std::string_view text) {
  Json parsed;
  try {
    parsed = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return error::fail(error::json(e.what()));
  }
  return diarization_from_value(parsed);
}

error::Result<std::optional<DiarizationAnalysis>> read_diarization(std::string_view video_id, ArtifactKind kind) {
  auto bytes = read_bytes(video_artifact_path(video_id, kind));
  if (!bytes) return error::fail(bytes.error());
  if (!*bytes) return std::optional<DiarizationAnalysis>();
  auto parsed = diarization_from_json(**bytes);
  if (!parsed) return error::fail(parsed.error());
  return std::optional<DiarizationAnalysis>(std::move(*parsed));
}

error::Result<void> write_diarization(std::string_view video_id, ArtifactKind kind, const DiarizationAnalysis& value) {
  if (!is_valid_id(video_id)) return error::fail(invalid_id(video_id));
  return write_bytes(video_artifact_path(video_id, kind), diarization_to_json(value));
}

}  // namespace config::artifacts
