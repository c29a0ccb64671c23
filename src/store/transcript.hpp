#pragma once
// Transcripts as the Transcripts page lists them (table transcript): one row
// per transcribed video with its counts, preview and the user's corrections.
// The transcript text itself stays in the video's "transcript.json".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "domain/transcript_edit.hpp"
#include "error/error.hpp"
#include "store/job.hpp"
#include "store/video.hpp"

namespace store::transcript {

using error::Result;
using Json = nlohmann::ordered_json;
using domain::transcript_edit::TranscriptEdits;

inline constexpr std::string_view COLUMNS =
    "language, duration_ms, segment_count, word_count, speaker_count, preview, offset_ms, edited_at, created_at, "
    "updated_at";

struct TranscriptSummary {
  std::string language;
  std::int64_t duration_ms = 0;
  std::uint32_t segment_count = 0;
  std::uint32_t word_count = 0;
  std::optional<std::uint32_t> speaker_count;
  std::string preview;
  std::int64_t offset_ms = 0;
  std::optional<std::string> edited_at;
  std::string created_at;
  std::string updated_at;
};
// The interface's record; `to_json` writes these keys in this order.
constexpr auto describe_json(const TranscriptSummary*) {
  using namespace json::record;
  using S = TranscriptSummary;
  return record<S>("TranscriptSummary", field("language", &S::language), field("duration_ms", &S::duration_ms),
                   field("segment_count", &S::segment_count), field("word_count", &S::word_count),
                   field("speaker_count", &S::speaker_count), field("preview", &S::preview),
                   field("offset_ms", &S::offset_ms), field("edited_at", &S::edited_at),
                   field("created_at", &S::created_at), field("updated_at", &S::updated_at));
}

struct TranscriptListRow {
  video::Video video;
  job::JobScope origin = job::JobScope::Transcribe;
  std::optional<std::string> status;  // of the video's newest job of any kind
  std::optional<std::string> job_id;
  std::optional<TranscriptSummary> transcript;
};
constexpr auto describe_json(const TranscriptListRow*) {
  using namespace json::record;
  using R = TranscriptListRow;
  return record<R>("TranscriptListRow", field("video", &R::video), field("origin", &R::origin), field("status", &R::status),
                   field("job_id", &R::job_id), field("transcript", &R::transcript));
}

struct NewTranscript {
  std::string language;
  std::string preview;
  std::int64_t duration_ms = 0;
  std::uint32_t segment_count = 0;
  std::uint32_t word_count = 0;
};

Json to_json(const TranscriptSummary& summary);
Json to_json(const TranscriptListRow& row);

// The summary in the columns from `first` on (COLUMNS order); none when the
// language column is NULL (a video without a transcript row).
Result<std::optional<TranscriptSummary>> from_row(const db::Statement& row, int first);
// "%query%" with "\", "%" and "_" escaped; none for a blank query.
std::optional<std::string> escape_like(const std::optional<std::string>& query);

// Stores the corrections with the list's preview read through them.
Result<std::string> save_edits(db::Db& db, std::string_view video_id, const TranscriptEdits& edits,
                               std::string_view preview);
Result<void> set_speaker_count(db::Db& db, std::string_view video_id, std::optional<std::uint32_t> speaker_count);
Result<std::vector<TranscriptListRow>> list_page(db::Db& db, std::uint32_t limit, std::uint32_t offset,
                                                 const std::optional<std::string>& query);
Result<std::uint32_t> count(db::Db& db, const std::optional<std::string>& query);
Result<void> insert_if_absent(db::Db& db, std::string_view video_id, const NewTranscript& summary,
                              std::int64_t offset_ms);
Result<bool> count_for_video(db::Db& db, std::string_view video_id);
// A fresh transcription: new counts, speaker count and corrections cleared.
Result<void> replace(db::Db& db, std::string_view video_id, const NewTranscript& summary, std::int64_t offset_ms);
// Unreadable stored corrections read as none.
Result<std::pair<TranscriptEdits, std::optional<std::string>>> get_edits(db::Db& db, std::string_view video_id);
Result<std::optional<TranscriptSummary>> get_summary(db::Db& db, std::string_view video_id);

}  // namespace store::transcript
