#pragma once
// The Transcripts page's commands: the list and the per-video transcript and
// audio-peaks artifacts; stand-alone transcriptions created and deleted; the
// user's corrections checked against the transcript they were made on and
// stored; one video's transcript with its speakers and corrections; and its
// export as plain text, SubRip, WebVTT or JSON, returned or saved to a file.
//
// A video id reaches a path only when it is one plain name: any other id
// names no artifact. None of these commands claims the single-operation slot;
// creating and deleting check it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/artifacts.hpp"
#include "db/db.hpp"
#include "domain/transcript_edit.hpp"
#include "error/error.hpp"
#include "json/record.hpp"
#include "app/dispatcher.hpp"
#include "app/typed_command.hpp"
#include "pipeline/transcribe/model.hpp"
#include "pipeline/transcript_export/document.hpp"
#include "store/job.hpp"
#include "store/video.hpp"

// A format by its lower-case name.
template <>
struct json::record::Describe<::pipeline::transcript_export::ExportFormat> {
  static constexpr auto get() {
    using F = ::pipeline::transcript_export::ExportFormat;
    return enumeration<F>("ExportFormat", name(F::Txt, "txt"), name(F::Srt, "srt"), name(F::Vtt, "vtt"),
                          name(F::Json, "json"));
  }
};

namespace commands::transcript {

using domain::transcript_edit::TranscriptEdits;
using ::pipeline::transcript_export::ExportFormat;
using ::pipeline::transcript_export::SegmentSpeakerList;

// A video's JSON artifact as stored, or none when the file does not exist.
// An id that is not a single plain path component names none (it never
// reaches a file outside the artifacts tree). Content that is not the
// artifact's shape is a Json error.
error::Result<std::optional<nlohmann::ordered_json>> read_video_artifact(std::string_view video_id,
                                                                         config::artifacts::ArtifactKind kind);

// The video's "transcript.json"; NotFound "Transcript not found: {}" when
// there is none.
error::Result<::pipeline::transcribe::Transcript> read_transcript(std::string_view video_id);

// The same in the commands' form ({"language","segments"}) as text. A file
// laid out as the transcribe stage writes it is handed through as stored,
// never decoded into a tree (hours of speech are megabytes): only checked to
// be JSON (UTF-8 included) of the right outline, its segments counted. Any
// other file is read and written again through the record, which also names
// what is wrong with a damaged one.
struct TranscriptText {
  std::string json;
  std::size_t segment_count = 0;
};
error::Result<TranscriptText> read_transcript_text(std::string_view video_id);

// The diarised speaker of each transcript segment. A missing, unreadable or
// mismatched "diarize.json" gives no speaker anywhere; never fails.
struct SegmentSpeakerLookup {
  SegmentSpeakerList speakers;  // one entry per segment
  bool diarized = false;        // at least one entry has a speaker
};
SegmentSpeakerLookup segment_speakers(std::string_view video_id, std::size_t segment_count);

// What the details and the exports both read of one video, in this order:
// its row, its transcript, the diarised speakers and the user's corrections
// with the time they were saved (none without a transcript row).
struct StoredTranscript {
  store::video::Video video;
  ::pipeline::transcribe::Transcript transcript;
  SegmentSpeakerLookup speakers;
  TranscriptEdits edits;
  std::optional<std::string> edited_at;
};
error::Result<StoredTranscript> load_stored_transcript(db::Db& db, std::string_view video_id);

// ---------------------------------------------------------------- changes

// Busy "error.busy.anotherJob" while any operation holds the slot (a run
// writing its end is waited for). A file must be an absolute path to
// something that exists; a link must be http or https with a host. Stores
// the video and its queued "transcribe" job.
error::Result<store::job::Job> create_transcription(db::Db& db, const store::job::CreateTranscriptionInput& input);
// InvalidInput "error.transcript.belongsToVideo" for a Get Clips video;
// otherwise the video's removal with "error.busy.transcriptInProgress".
error::Result<app::HandOff> delete_transcription(app::App& app, db::Db& db, std::string_view video_id);

inline constexpr std::size_t kMaxSpeakerNameChars = 60;
// InvalidInput "error.transcript.stale" for a segment or word index beyond
// the transcript, "error.transcript.nameTooLong" {max} for a trimmed name of
// more than 60 characters; blank names are dropped. The new edited_at.
error::Result<std::string> update_transcript_edits(db::Db& db, std::string_view video_id, TranscriptEdits edits);

// ---------------------------------------------------------------- details

struct TranscriptDetails {
  store::video::Video video;
  store::job::JobScope origin = store::job::JobScope::Transcribe;
  std::int64_t offset_ms = 0;
  std::optional<std::string> media_path;  // the local file, when something is there
  std::string transcript_json;  // {"language","segments"}, as stored
  SegmentSpeakerList speakers;
  bool diarized = false;
  TranscriptEdits edits;
  std::optional<std::string> edited_at;
};

// The answer of get_transcript_details as JSON text.
std::string to_json(const TranscriptDetails& details);
error::Result<TranscriptDetails> load_transcript_details(db::Db& db, std::string_view video_id);

// ---------------------------------------------------------------- export

struct ExportOptions {
  bool speakers = true;
  bool timestamps = true;
  bool align_to_source = true;  // add the transcript's offset within the source
};
// Each switch defaults to on.
constexpr auto describe_json(const ExportOptions*) {
  using namespace json::record;
  return record<ExportOptions>("ExportOptions", field("speakers", &ExportOptions::speakers).or_default(),
                               field("timestamps", &ExportOptions::timestamps).or_default(),
                               field("align_to_source", &ExportOptions::align_to_source).or_default());
}

error::Result<std::string> export_transcript(db::Db& db, std::string_view video_id, ExportFormat format,
                                             const ExportOptions& options);
// The export, cut to its first `max_chars` code points when longer.
error::Result<std::string> render_transcript_task(db::Db& db, std::string_view video_id, ExportFormat format,
                                                  const ExportOptions& options, std::optional<std::uint64_t> max_chars);
// Writes the export to a private part file beside `dest_path` (noted in
// `notes_dir` while it exists), then renames it over `dest_path`, so a
// failure leaves an existing file whole and no file of the user's is touched
// on the way. Only absolute destinations; the folder must exist. Answers the
// path as given.
error::Result<std::string> save_transcript_task(db::Db& db, std::string_view video_id, ExportFormat format,
                                                const ExportOptions& options, const std::string& dest_path,
                                                const std::filesystem::path& notes_dir);

void register_commands(app::Registry& registry);

}  // namespace commands::transcript

// The switches may come as an array, the missing ones at its end on.
template <>
inline constexpr bool app::kTakesArrayForm<commands::transcript::ExportOptions> = true;
