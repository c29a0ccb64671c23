/*
 * Keeps stage results as files below one root directory, a folder per video with job folders
 * inside it. Path builders check the ids first, then join them to the root and a file name looked
 * up by kind; the empty path they give for a bad id is what readers take as absent and write_bytes
 * refuses. JSON and typed records both pass through read_bytes and write_bytes, and failures come
 * back as results. The root must be set before a path is built, and sweep_temporaries has to run
 * before the first write, because it counts temporaries with its own process id as stale.
 */
#include "config/artifacts.hpp"

#include "config/once_path.hpp"
#include "error/try.hpp"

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
  // Only is_job_kind reads this. The path builders do not check it, so the caller must pick the
  // per-video or the per-job function that fits the kind.
  bool per_job;
};

// Indexed by the enumerator's number, so the rows must stand in the order of ArtifactKind: Peaks
// is 5 and finds "peaks.bin". A new kind needs its row at the same position and a larger array
// size.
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

// at() throws std::out_of_range for a number without a row, where plain indexing would read past
// the table.
const KindInfo& info(ArtifactKind kind) { return kKinds.at(static_cast<std::size_t>(kind)); }

config::once_path::OncePath g_root;

// code is an errno value and the context leads the text, so EACCES during a write reads "write
// <path>: Permission denied".
error::AppError io_error(int code, const std::string& context) {
  return error::io(error::IoFailure{code, context + ": " + std::system_category().message(code)});
}

// Uses EINVAL so that a bad id has the same Io shape as a failed system call. The quotes make an
// empty id visible in the message.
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
  // write may accept fewer bytes than asked: of 10 bytes it may take 4, and the next round then
  // sends 6 from offset 4. Empty input skips the loop but is still flushed.
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same range is tried
      // again.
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
  // Atomic, so two threads writing the same target at once still get different temporaries.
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
  // The result is worked out before this point because close may change errno.
  return code;
}

// The writer's process id in a temporary's name (".shots.json.tmp-<pid>-<n>"),
// or nothing when the name is not one of ours.
std::optional<pid_t> temp_writer(const std::string& name) {
  if (!name.starts_with('.')) return std::nullopt;
  // The last marker counts, so a target whose own name contains ".tmp-" is still read correctly. A
  // position below 2 would leave no file name between the leading dot and the marker.
  const auto marker = name.rfind(kTempMarker);
  if (marker == std::string::npos || marker < 2) return std::nullopt;
  const char* first = name.data() + marker + kTempMarker.size();
  const char* last = name.data() + name.size();
  pid_t pid = 0;
  auto [dash, failed] = std::from_chars(first, last, pid);
  // from_chars accepts a minus sign for the signed pid_t, hence the check for pid <= 0: kill
  // treats zero and negative numbers as process groups, not as one process.
  if (failed != std::errc() || dash == first || dash == last || *dash != '-' || pid <= 0) return std::nullopt;
  unsigned counter = 0;
  auto [end, bad] = std::from_chars(dash + 1, last, counter);
  // The counter must reach the end of the name: ".shots.json.tmp-4711-3" gives 4711, while
  // ".shots.json.tmp-4711-3x" is not taken for a temporary.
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
    // The name is tested first, so artifacts are passed over without a further look. A writer that
    // exists but may not be signalled gives EPERM, not ESRCH, and its file stays.
    if (!pid || !it->is_regular_file(type_ec) || !writer_is_gone(*pid)) continue;
    std::error_code remove_ec;
    if (fs::remove(it->path(), remove_ec)) ++removed;
  }
  return removed;
}

// Puts "/" before a part once there is text in front of it. Used for the stored relative paths,
// which are thus plain text and do not depend on the root.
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

// Ids are UUIDs; one longer than a file name may be names nothing we stored.
constexpr std::size_t kMaxIdBytes = 255;

bool is_valid_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.size() > kMaxIdBytes) return false;
  // The length 4 is given explicitly because the set ends in a NUL, which a plain C string would
  // lose.
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

void set_root(fs::path root) { g_root.set(std::move(root)); }

const fs::path& root() {
  return config::once_path::require(g_root, "artifacts root not set \u2014 call config::artifacts::set_root at startup");
}

fs::path video_artifact_path(std::string_view video_id, ArtifactKind kind) {
  if (!is_valid_id(video_id)) return {};
  // Appending an absolute path with "/" would replace the root. The id check rules that out, since
  // a valid id contains no slash.
  return root() / fs::path(video_id) / fs::path(file_name(kind));
}

fs::path job_dir(std::string_view video_id, std::string_view job_id) {
  if (!is_valid_id(video_id) || !is_valid_id(job_id)) return {};
  return root() / fs::path(video_id) / "jobs" / fs::path(job_id);
}

fs::path job_artifact_path(std::string_view video_id, std::string_view job_id, ArtifactKind kind) {
  // job_dir checks both ids, so an empty directory is the sign that one was invalid; without the
  // test the bare file name would come back as a relative path.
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
  // unlink removes a symbolic link itself, not the file it points to.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return error::fail(io_error(errno, "remove " + p.string()));
  return {};
}

error::Result<void> remove_video_dir(std::string_view video_id) {
  if (!is_valid_id(video_id)) return error::fail(invalid_id(video_id));
  // The job folders lie below the video's folder, so they go with it.
  return remove_tree(root() / fs::path(video_id));
}

error::Result<void> remove_job_dir(std::string_view video_id, std::string_view job_id) {
  // Each id is checked separately so that the error names the bad one; job_dir would only give an
  // empty path.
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
    // A read of 0 bytes is the end of the file. An existing empty file therefore answers an empty
    // string, which differs from the absent value.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Saved before close, which may overwrite errno.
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
  // A bare file name has no parent: nothing is created, and the temporary lands in the current
  // directory like its target.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return error::fail(io_error(ec.value(), "create " + parent.string()));
  }
  // Placed beside the target because rename cannot cross filesystems.
  fs::path temp = parent / temp_name_for(path);
  // O_EXCL refuses a name that already exists, so a leftover is never written over.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return error::fail(io_error(errno, "write " + path.string()));
  int code = write_all_and_sync(fd, bytes);
  // The first error is kept; a failure of close counts only when writing and flushing succeeded.
  // Rename runs only with code still 0, so until then the old file is untouched.
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && ::rename(temp.c_str(), path.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temp.c_str());
    return error::fail(io_error(code, "write " + path.string()));
  }
  // The rename has already happened here, so an error from this step means the new content is in
  // place but may not survive a crash.
  if (int synced = sync_directory(parent); synced != 0) return error::fail(io_error(synced, "write " + path.string()));
  return {};
}

std::size_t sweep_temporaries() {
  const fs::path* base = g_root.get();
  // No root set means nothing to sweep; root() is avoided here because it would stop the process.
  if (!base) return 0;
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator video(*base, ec), end; !ec && video != end; video.increment(ec)) {
    std::error_code type_ec;
    if (!video->is_directory(type_ec)) continue;
    removed += sweep_dir(video->path());
    // Has its own error code, so a video without a "jobs" folder ends only the inner loop and the
    // next video is still visited.
    std::error_code jobs_ec;
    for (fs::directory_iterator job(video->path() / "jobs", jobs_ec); !jobs_ec && job != end; job.increment(jobs_ec)) {
      if (job->is_directory(type_ec)) removed += sweep_dir(job->path());
    }
  }
  return removed;
}

error::Result<std::optional<nlohmann::ordered_json>> read_json(const fs::path& path) {
  BROLVEK_TRY(bytes, read_bytes(path));
  // *bytes is the optional and **bytes the text. Only a missing file ends here; an empty one goes
  // on to the parser and fails as Json.
  if (!*bytes) return std::optional<nlohmann::ordered_json>();
  try {
    return std::optional<nlohmann::ordered_json>(nlohmann::ordered_json::parse(**bytes));
  } catch (const nlohmann::json::exception& e) {
    return error::fail(error::json(e.what()));
  }
}

error::Result<void> write_json(const fs::path& path, const nlohmann::ordered_json& value) {
  std::string text;
  // dump throws on a string that is not UTF-8. The text is complete before write_bytes starts, so
  // such a failure leaves the existing file as it was.
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return error::fail(error::json(e.what()));
  }
  return write_bytes(path, text);
}

// ---- diarize.json ----

error::Result<std::string> diarization_to_json(const DiarizationAnalysis& value) {
  return json::record::write(value);
}

error::Result<DiarizationAnalysis> diarization_from_json(std::string_view text) {
  return json::record::read<DiarizationAnalysis>(text);
}

error::Result<std::optional<DiarizationAnalysis>> read_diarization(std::string_view video_id, ArtifactKind kind) {
  // An invalid id becomes an empty path here, which read_bytes answers as absent.
  return read_record<DiarizationAnalysis>(video_artifact_path(video_id, kind));
}

error::Result<void> write_diarization(std::string_view video_id, ArtifactKind kind, const DiarizationAnalysis& value) {
  // Checked here so the error names the id; write_bytes would only report a missing path.
  if (!is_valid_id(video_id)) return error::fail(invalid_id(video_id));
  return write_record(video_artifact_path(video_id, kind), value);
}

}  // namespace config::artifacts
