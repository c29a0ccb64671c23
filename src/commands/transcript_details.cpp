// get_transcript_details: one video's transcript as the transcript editor
// shows it, gathered from the database and the two artifacts. Reads only;
// the steps are not one transaction, so a transcription or an edit finishing
// meanwhile may be seen in part.
#include <fmt/format.h>

#include "commands/transcript.hpp"
#include "pipeline/files.hpp"
#include "store/transcript.hpp"

namespace commands::transcript {

namespace {

std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

error::Result<std::string> to_json(const TranscriptDetails& details) {
  // A stored word that is not UTF-8 fails the answer rather than reaching the page damaged.
  auto transcript = ::pipeline::transcribe::to_json(details.transcript);
  if (!transcript) return error::fail(std::move(transcript.error()));
  // The transcript is most of the answer (megabytes for hours of speech): its
  // text goes in as written, never parsed and written again.
  nlohmann::ordered_json head = nlohmann::ordered_json::object();
  head["video"] = store::video::to_json(details.video);
  head["origin"] = store::job::scope_text(details.origin);
  head["offset_ms"] = details.offset_ms;
  head["media_path"] = details.media_path ? nlohmann::ordered_json(*details.media_path) : nullptr;
  nlohmann::ordered_json tail = nlohmann::ordered_json::object();
  auto& speakers = tail["speakers"] = nlohmann::ordered_json::array();
  for (const auto& speaker : details.speakers) {
    speakers.push_back(speaker ? nlohmann::ordered_json(*speaker) : nlohmann::ordered_json(nullptr));
  }
  tail["diarized"] = details.diarized;
  tail["edits"] = domain::transcript_edit::to_value(details.edits);
  tail["edited_at"] = details.edited_at ? nlohmann::ordered_json(*details.edited_at) : nullptr;
  std::string out = compact(head);
  std::string rest = compact(tail);
  out.pop_back();  // the head's closing brace
  out.reserve(out.size() + transcript->size() + rest.size() + 16);
  out += ",\"transcript\":";
  out += *transcript;
  out += ',';
  out.append(rest, 1);  // the tail without its opening brace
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
