#pragma once
// The on-disk layout of stage outputs below the artifacts root, and the reading
// and writing of those files. Stages hand their results to each other through
// these files; the database keeps only their relative paths.
//
//   per-video: root / video id / file
//   per-job:   root / video id / "jobs" / job id / file
//
// Ids must be single plain path components (not empty, ".", "..", and without
// "/", "\\", ":" or NUL). An invalid id names no artifact: path builders give an
// empty path, readers answer absent, writers and removals fail with Io.
//
// Writes go to a temporary file in the same directory that is then renamed over
// the target (and the directory flushed), so a killed write never leaves a
// truncated file that a resumed job would trust. The temporary a killed write
// leaves behind is removed by the sweep at the next start-up.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "error/try.hpp"
#include "json/record.hpp"

namespace config::artifacts {

enum class ArtifactKind : std::uint8_t {
  Transcript,     // "transcript.json", per video
  Shots,          // "shots.json", per video
  Faces,          // "faces.json", per video
  ActiveSpeaker,  // "active_speaker.json", per video
  Diarize,        // "diarize.json", per video
  Peaks,          // "peaks.bin", per video (binary)
  PeaksSummary,   // "peaks.json", per video
  Candidates,     // "candidates.json", per job
  EditPlan,       // "editplan.json", per job
};

std::string_view file_name(ArtifactKind kind);
// The key under which a job's artifact map records the kind ("peaks_summary", ...).
std::string_view map_key(ArtifactKind kind);
bool is_job_kind(ArtifactKind kind);

bool is_valid_id(std::string_view id);

// First call wins; later calls are ignored.
void set_root(std::filesystem::path root);
// Stops the process when no root was set: start-up sets it before any command runs.
const std::filesystem::path& root();

std::filesystem::path video_artifact_path(std::string_view video_id, ArtifactKind kind);
std::filesystem::path job_dir(std::string_view video_id, std::string_view job_id);
std::filesystem::path job_artifact_path(std::string_view video_id, std::string_view job_id, ArtifactKind kind);

// The path relative to the root with "/" between components, as a job's artifact
// map stores it: "abc/peaks.json", "abc/jobs/def/candidates.json". Empty for an invalid id.
std::string video_artifact_relative(std::string_view video_id, ArtifactKind kind);
std::string job_artifact_relative(std::string_view video_id, std::string_view job_id, ArtifactKind kind);

// True when the file's metadata can be read; any error counts as absent.
bool artifact_exists(std::string_view video_id, ArtifactKind kind);
bool job_artifact_exists(std::string_view video_id, std::string_view job_id, ArtifactKind kind);

// A target that does not exist is success; other failures are Io.
error::Result<void> remove_artifact(std::string_view video_id, ArtifactKind kind);
error::Result<void> remove_video_dir(std::string_view video_id);
error::Result<void> remove_job_dir(std::string_view video_id, std::string_view job_id);

// ---- Generic reading and writing ----

// The whole file; none when it does not exist; other failures Io.
error::Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path);
// Creates the parent directories, then replaces the file atomically.
error::Result<void> write_bytes(const std::filesystem::path& path, std::string_view bytes);

// Removes the temporaries of writes whose process is gone, in every video and
// job folder below the root; gives how many. Run at start-up, before any write.
std::size_t sweep_temporaries();

// A typed JSON record (as json/record.hpp describes T): none when the file does
// not exist; Io when it cannot be read; Json, with the path in front of the
// decoder's message, when it does not decode, so a log names the bad file.
template <class T>
error::Result<std::optional<T>> read_record(const std::filesystem::path& path) {
  BROLVEK_TRY(bytes, read_bytes(path));
  if (!*bytes) return std::optional<T>();
  auto record = json::record::read<T>(**bytes);
  if (!record) return error::fail(error::json(path.string() + ": " + record.error().text));
  return std::optional<T>(std::move(*record));
}

// A typed JSON record as compact JSON, replacing the file atomically.
template <class T>
error::Result<void> write_record(const std::filesystem::path& path, const T& value) {
  BROLVEK_TRY(text, json::record::write(value));
  return write_bytes(path, *text);
}

// A JSON artifact; none when missing; empty, truncated or malformed content is Json.
error::Result<std::optional<nlohmann::ordered_json>> read_json(const std::filesystem::path& path);
// Written as compact JSON, keys in the value's own order.
error::Result<void> write_json(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// ---- The diarization artifact, "diarize.json" ----

enum class Gender { Male, Female, Unknown };

struct SegmentSpeaker {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::uint64_t speaker = 0;  // counted from 1; 0 = no speaker assigned
  bool operator==(const SegmentSpeaker&) const = default;
};

struct SpeakerInfo {
  std::uint64_t speaker = 0;
  Gender gender = Gender::Unknown;
  bool operator==(const SpeakerInfo&) const = default;
};

struct DiarizationAnalysis {
  std::string video_id;
  std::string model;
  std::uint64_t speaker_count = 0;  // the highest speaker number in segments
  std::vector<SegmentSpeaker> segments;
  std::vector<SpeakerInfo> speakers;
  bool operator==(const DiarizationAnalysis&) const = default;
};

// "male", "female", "unknown", case-sensitive.
constexpr auto describe_json(const Gender*) {
  using namespace json::record;
  return enumeration<Gender>("Gender", name(Gender::Male, "male"), name(Gender::Female, "female"),
                             name(Gender::Unknown, "unknown"));
}

constexpr auto describe_json(const SegmentSpeaker*) {
  using namespace json::record;
  return record<SegmentSpeaker>("SegmentSpeaker", field("start_ms", &SegmentSpeaker::start_ms),
                                field("end_ms", &SegmentSpeaker::end_ms), field("speaker", &SegmentSpeaker::speaker));
}

constexpr auto describe_json(const SpeakerInfo*) {
  using namespace json::record;
  return record<SpeakerInfo>("SpeakerInfo", field("speaker", &SpeakerInfo::speaker),
                             field("gender", &SpeakerInfo::gender));
}

// Every field required, unknown keys skipped, the array form accepted.
constexpr auto describe_json(const DiarizationAnalysis*) {
  using namespace json::record;
  return record<DiarizationAnalysis>(
      "DiarizationAnalysis", field("video_id", &DiarizationAnalysis::video_id),
      field("model", &DiarizationAnalysis::model), field("speaker_count", &DiarizationAnalysis::speaker_count),
      field("segments", &DiarizationAnalysis::segments), field("speakers", &DiarizationAnalysis::speakers));
}

// Compact JSON, keys in field order; a text that is not UTF-8 fails with Json.
error::Result<std::string> diarization_to_json(const DiarizationAnalysis& value);
error::Result<DiarizationAnalysis> diarization_from_json(std::string_view text);

// As `read_record`.
error::Result<std::optional<DiarizationAnalysis>> read_diarization(std::string_view video_id,
                                                                   ArtifactKind kind = ArtifactKind::Diarize);
error::Result<void> write_diarization(std::string_view video_id, ArtifactKind kind, const DiarizationAnalysis& value);

}  // namespace config::artifacts
