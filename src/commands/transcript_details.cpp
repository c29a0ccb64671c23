// get_transcript_details: one video's transcript as the transcript editor
// shows it, gathered from the database and the two artifacts. Reads only;
// the steps are not one transaction, so a transcription or an edit finishing
// meanwhile may be seen in part.
#include <fmt/format.h>

#include "commands/transcript.hpp"
#include "pipeline/files.hpp"
#include "store/transcript.hpp"

namespace commands::transcript {

error::Result<nlohmann::ordered_json> to_json(const TranscriptDetails& details) {
  // A stored word that is not UTF-8 fails the answer rather than reaching the page damaged.
  auto transcript = ::pipeline::transcribe::to_json(details.transcript);
  if (!transcript) return error::fail(std::move(transcript.error()));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["video"] = store::video::to_json(details.video);
  out["origin"] = store::job::scope_text(details.origin);
  out["offset_ms"] = details.offset_ms;
  out["media_path"] = details.media_path ? nlohmann::ordered_json(*details.media_path) : nullptr;
  out["transcript"] = nlohmann::ordered_json::parse(*transcript);
  auto& speakers = out["speakers"] = nlohmann::ordered_json::array();
  for (const auto& speaker : details.speakers) {
    speakers.push_back(speaker ? nlohmann::ordered_json(*speaker) : nlohmann::ordered_json(nullptr));
  }
  out["diarized"] = details.diarized;
  out["edits"] = domain::transcript_edit::to_value(details.edits);
  out["edited_at"] = details.edited_at ? nlohmann::ordered_json(*details.edited_at) : nullptr;
  return out;
}

error::Result<TranscriptDetails> load_transcript_details(db::Db& db, std::string_view video_id) {
  auto stored = load_stored_transcript(db, video_id);
  if (!stored) return error::fail(std::move(stored.error()));
  auto summary = store::transcript::get_summary(db, video_id);
  if (!summary) return error::fail(std::move(summary.error()));
  auto clip_jobs = store::job::count_clip_jobs(db, video_id);
  if (!clip_jobs) return error::fail(std::move(clip_jobs.error()));

  TranscriptDetails details;
  details.video = std::move(stored->video);
  details.origin = *clip_jobs ? store::job::JobScope::Clips : store::job::JobScope::Transcribe;
  details.offset_ms = *summary ? (*summary)->offset_ms : 0;
  // Something there, file or folder, is playable as far as this check goes.
  if (details.video.local_path && ::pipeline::files::exists(*details.video.local_path)) {
    details.media_path = details.video.local_path;
  }
  details.transcript = std::move(stored->transcript);
  details.speakers = std::move(stored->speakers.speakers);
  details.diarized = stored->speakers.diarized;
  details.edits = std::move(stored->edits);
  details.edited_at = std::move(stored->edited_at);
  return details;
}

}  // namespace commands::transcript
