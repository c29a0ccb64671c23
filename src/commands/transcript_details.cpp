// get_transcript_details: one video's transcript as the transcript editor
// shows it, gathered from the database and the two artifacts. Reads only;
// the steps are not one transaction, so a transcription or an edit finishing
// meanwhile may be seen in part.
#include <fmt/format.h>

#include "commands/transcript.hpp"
#include "error/try.hpp"
#include "pipeline/files.hpp"
#include "store/transcript.hpp"

namespace commands::transcript {

namespace {

std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string to_json(const TranscriptDetails& details) {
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
  out.reserve(out.size() + details.transcript_json.size() + rest.size() + 16);
  out += ",\"transcript\":";
  out += details.transcript_json;
  out += ',';
  out.append(rest, 1);  // the tail without its opening brace
  return out;
}

error::Result<TranscriptDetails> load_transcript_details(db::Db& db, std::string_view video_id) {
  BROLVEK_TRY(video, store::video::get(db, video_id));
  BROLVEK_TRY(transcript, read_transcript_text(video_id));
  auto speakers = segment_speakers(video_id, transcript->segment_count);
  BROLVEK_TRY(edits, store::transcript::get_edits(db, video_id));
  BROLVEK_TRY(summary, store::transcript::get_summary(db, video_id));
  BROLVEK_TRY(clip_jobs, store::job::count_clip_jobs(db, video_id));

  TranscriptDetails details;
  details.video = std::move(*video);
  details.origin = *clip_jobs > 0 ? store::job::JobScope::Clips : store::job::JobScope::Transcribe;
  details.offset_ms = *summary ? (*summary)->offset_ms : 0;
  // Something there, file or folder, is playable as far as this check goes.
  if (details.video.local_path && ::pipeline::files::exists(*details.video.local_path)) {
    details.media_path = details.video.local_path;
  }
  details.transcript_json = std::move(transcript->json);
  details.speakers = std::move(speakers.speakers);
  details.diarized = speakers.diarized;
  details.edits = std::move(edits->first);
  details.edited_at = std::move(edits->second);
  return details;
}

}  // namespace commands::transcript
