/*
 * Serves the stored transcripts: reading, correcting, exporting, deleting, and creating
 * transcription jobs. The transcript and the speaker analysis are artifact files found by video
 * id, while the user's edits are in the database; load_stored_transcript brings them together.
 * Readers check the id before building a path from it. Edits refer to segments and words by
 * position, words being counted through the whole transcript, so they are checked against the
 * current transcript before they are saved. Details and exports run on the blocking pool, the
 * other commands directly.
 */
#include "commands/transcript.hpp"

#include <utility>

#include <fmt/format.h>

#include "commands/args.hpp"
#include "clients/ytdlp.hpp"
#include "commands/export/export.hpp"
#include "commands/job_input.hpp"
#include "commands/storage.hpp"
#include "commands/user_files.hpp"
#include "config/cancel.hpp"
#include "error/text.hpp"
#include "app/runtime.hpp"
#include "error/try.hpp"
#include "pipeline/detect.hpp"
#include "pipeline/transcribe/transcribe.hpp"
#include "pipeline/transcript_export/document.hpp"
#include "store/transcript.hpp"

namespace commands::transcript {

namespace {

using config::artifacts::ArtifactKind;

// The members every reader of the artifact relies on.
std::optional<std::string> shape_problem(const nlohmann::ordered_json& value, ArtifactKind kind) {
  // Looks at the outermost members only: an empty "segments" array passes, and what its elements
  // hold is not examined. Kinds other than the two named below need only be an object.
  if (!value.is_object()) return "expected an object";
  if (kind == ArtifactKind::Transcript) {
    if (!value.contains("segments") || !value["segments"].is_array()) return "missing field `segments`";
  } else if (kind == ArtifactKind::PeaksSummary) {
    // A fractional duration such as 12.5 is refused too, under the same "missing field" text as an
    // absent one.
    if (!value.contains("duration_ms") || !value["duration_ms"].is_number_integer()) return "missing field `duration_ms`";
  }
  return std::nullopt;
}

error::AppError transcript_not_found(std::string_view video_id) {
  return error::not_found(fmt::format("Transcript not found: {}", video_id));
}

// The answer when an edit points past the end of the current transcript, for segments and words
// alike.
error::AppError stale() { return error::invalid_input(i18n::msg("error.transcript.stale")); }

// Also the first word index that is out of range: segments of 3 and 2 words give 5, so word edits
// may use the keys 0 to 4.
std::size_t word_count(const ::pipeline::transcribe::Transcript& transcript) {
  std::size_t words = 0;
  for (const auto& segment : transcript.segments) words += segment.words.size();
  return words;
}

// Names trimmed, blank ones dropped; a name longer than the limit refuses the edits.
error::Result<void> clean_speaker_names(std::map<std::uint32_t, std::string>& names) {
  // Filled separately, so that a refused name leaves the caller's map as it was.
  std::map<std::uint32_t, std::string> cleaned;
  for (const auto& [id, name] : names) {
    const auto trimmed = error::text::trim(name);
    if (trimmed.empty()) continue;
    // The length is measured after trimming, so surrounding blanks do not count, and a name of
    // exactly the limit is accepted.
    if (error::text::length(trimmed) > kMaxSpeakerNameChars) {
      return error::fail(error::invalid_input(i18n::with(i18n::msg("error.transcript.nameTooLong"), "max",
                                                         static_cast<std::int64_t>(kMaxSpeakerNameChars))));
    }
    cleaned.emplace(id, std::string(trimmed));
  }
  names = std::move(cleaned);
  return {};
}

// A file source must name an existing file by its full path; a link must be
// one yt-dlp may be handed.
error::Result<void> check_source(const store::job::MediaSourceInput& source) {
  if (const auto* url = std::get_if<store::job::UrlMediaSource>(&source)) {
    return clients::ytdlp::check_link(url->url);
  }
  // std::get throws for anything but a file source, so a further kind of source would need its own
  // branch above.
  return user_files::check_source_file(std::get<store::job::FileMediaSource>(source).path);
}

// Walks the commands' form event by event, holding nothing but where it is:
// an object whose "language" is a text and whose "segments" is an array of
// objects, each named once. Any other shape stops the walk.
class ShapeCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Direct elements of the top-level "segments" array; objects nested deeper are not counted.
  std::size_t segments = 0;
  // Must be asked after the walk: an object that lacks one of the two members ends without having
  // been stopped.
  bool complete() const { return seen_language_ && seen_segments_; }

  // Returning false from one of these callbacks stops the parser, so each passes on the verdict of
  // value().
  bool null() override { return value(Kind::Other); }
  bool boolean(bool) override { return value(Kind::Other); }
  bool number_integer(number_integer_t) override { return value(Kind::Other); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::Other); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Other); }
  bool string(string_t&) override { return value(Kind::Text); }
  bool binary(binary_t&) override { return false; }
  // The depth grows only after value() has accepted the object, so the object is judged at its
  // parent's depth.
  bool start_object(std::size_t) override { return value(Kind::Object) && (++depth_, true); }
  bool start_array(std::size_t) override { return value(Kind::Array) && (++depth_, true); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }
  bool key(string_t& name) override {
    // Only top-level names are kept. Names inside a segment are ignored, so key_ goes on naming
    // the member the walk is in.
    if (depth_ == 1) key_ = name;
    return true;
  }
  // Makes sax_parse answer false for malformed text instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Other covers numbers, booleans and null, which are refused wherever a certain kind is
  // required.
  enum class Kind { Object, Array, Text, Other };

  // Judges a value by where it stands. For {"language":"en","segments":[{}]} the outer object
  // comes at depth 0, "en" and the array at depth 1, and the empty object at depth 2, where it is
  // counted. Everything deeper is accepted unseen.
  bool value(Kind kind) {
    if (depth_ == 0) return kind == Kind::Object;
    // std::exchange returns the flag's former value, so a second "language" finds it already true
    // and stops the walk. "segments" is guarded the same way.
    if (depth_ == 1 && key_ == "language") return kind == Kind::Text && !std::exchange(seen_language_, true);
    if (depth_ == 1 && key_ == "segments") {
      in_segments_ = kind == Kind::Array;
      return in_segments_ && !std::exchange(seen_segments_, true);
    }
    // The flag is needed because elements of other top-level arrays also arrive at depth 2, and
    // those may be of any kind.
    if (depth_ == 2 && in_segments_) return kind == Kind::Object && (++segments, true);
    return true;
  }
  bool leave() {
    // Back at depth 1 the top-level member has ended. The end of a single segment only returns to
    // depth 2 and leaves the flag set.
    if (--depth_ == 1) in_segments_ = false;
    return true;
  }

  // The number of objects and arrays now open.
  int depth_ = 0;
  std::string key_;
  bool in_segments_ = false;
  bool seen_language_ = false;
  bool seen_segments_ = false;
};

// The stored text laid out as the transcribe stage writes it, in the
// commands' form: the version in front dropped, the rest as it is. None for
// any other text.
std::optional<TranscriptText> text_as_stored(std::string_view file_text) {
  // The comma belongs to the prefix, so version 3 would not match a file of version 30. With
  // version 3, {"version":3,"language":"en"} would become {"language":"en"}. The match is exact: a
  // blank after the brace is enough to fail it.
  const std::string prefix = "{\"version\":" + std::to_string(::pipeline::transcribe::kTranscriptVersion) + ",";
  if (!file_text.starts_with(prefix)) return std::nullopt;
  TranscriptText out;
  // The one extra character is the opening brace, which was cut off with the prefix and is put
  // back.
  out.json.reserve(file_text.size() - prefix.size() + 1);
  out.json += '{';
  out.json.append(file_text.substr(prefix.size()));
  ShapeCheck check;
  bool well_formed = false;
  try {
    // The shortened text is what gets checked, so the text handed out is the very one that passed.
    // Strict parsing also refuses anything after the closing brace.
    well_formed = nlohmann::json::sax_parse(out.json, &check, nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!well_formed || !check.complete()) return std::nullopt;
  out.segment_count = check.segments;
  return out;
}

}  // namespace

// Three outcomes: a failure when the file cannot be read or has the wrong shape, an empty optional
// when there is no such artifact, else the JSON as stored.
error::Result<std::optional<nlohmann::ordered_json>> read_video_artifact(std::string_view video_id, ArtifactKind kind) {
  // An id that is not one plain name names no artifact.
  if (!config::artifacts::is_valid_id(video_id)) return std::nullopt;
  const auto path = config::artifacts::video_artifact_path(video_id, kind);
  auto value = config::artifacts::read_json(path);
  // Read failures and absent files go back unchanged; only a value that is there has a shape to
  // check.
  if (!value || !*value) return value;
  if (auto problem = shape_problem(**value, kind)) {
    return error::fail(error::json(fmt::format("{}: {}", path.string(), *problem)));
  }
  return value;
}

// Unlike read_video_artifact, an absent transcript is a failure here, and an invalid id gives the
// same "not found".
error::Result<::pipeline::transcribe::Transcript> read_transcript(std::string_view video_id) {
  if (!config::artifacts::is_valid_id(video_id)) return error::fail(transcript_not_found(video_id));
  BROLVEK_TRY(transcript, config::artifacts::read_transcript(
                              config::artifacts::video_artifact_path(video_id, ArtifactKind::Transcript)));
  if (!*transcript) return error::fail(transcript_not_found(video_id));
  return std::move(**transcript);
}

// Two ways to the same form: a file laid out as the transcribe stage writes it is passed on almost
// as it is, any other is parsed and written again.
error::Result<TranscriptText> read_transcript_text(std::string_view video_id) {
  if (!config::artifacts::is_valid_id(video_id)) return error::fail(transcript_not_found(video_id));
  BROLVEK_TRY(bytes, config::artifacts::read_bytes(
      config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::Transcript)));
  if (!*bytes) return error::fail(transcript_not_found(video_id));
  // The quick way: the text is scanned once, without building a Transcript from it.
  if (auto stored = text_as_stored(**bytes)) return std::move(*stored);
  BROLVEK_TRY(transcript, ::pipeline::transcribe::from_json(**bytes));
  // A stored word that is not UTF-8 fails the answer rather than reaching the page damaged.
  BROLVEK_TRY(text, ::pipeline::transcribe::to_json(*transcript));
  return TranscriptText{std::move(*text), transcript->segments.size()};
}

// The speakers list has one place per segment whatever happens, so callers can index it without
// asking whether an analysis exists.
SegmentSpeakerLookup segment_speakers(std::string_view video_id, std::size_t segment_count) {
  SegmentSpeakerLookup lookup{SegmentSpeakerList(segment_count), false};
  if (!config::artifacts::is_valid_id(video_id)) return lookup;
  auto analysis = config::artifacts::read_diarization(video_id);
  // A diarisation that cannot be read counts as none.
  if (!analysis || !*analysis) return lookup;
  const auto found = ::pipeline::detect::segment_speakers((*analysis)->segments, segment_count);
  for (std::size_t i = 0; i < segment_count; ++i) {
    // A segment without a speaker keeps its initial entry. `diarized` turns true only once a
    // segment has received one, so an analysis that matches nothing reads like none.
    if (!found[i]) continue;
    lookup.speakers[i] = static_cast<std::uint32_t>(*found[i]);
    lookup.diarized = true;
  }
  return lookup;
}

// The video is looked up first, so an unknown one fails before any file is read. A missing speaker
// analysis does not fail the load, but unreadable edits do.
error::Result<StoredTranscript> load_stored_transcript(db::Db& db, std::string_view video_id) {
  BROLVEK_TRY(video, store::video::get(db, video_id));
  BROLVEK_TRY(transcript, read_transcript(video_id));
  // The segment count has to be taken before the transcript is moved into the result below.
  auto speakers = segment_speakers(video_id, transcript->segments.size());
  BROLVEK_TRY(edits, store::transcript::get_edits(db, video_id));
  return StoredTranscript{std::move(*video), std::move(*transcript), std::move(speakers), std::move(edits->first),
                          std::move(edits->second)};
}

// The job is created last, so neither a busy app nor a refused source leaves one behind.
error::Result<store::job::Job> create_transcription(db::Db& db, const store::job::CreateTranscriptionInput& input) {
  if (config::cancel::is_held_once_ended()) return error::fail(error::busy(i18n::msg("error.busy.anotherJob")));
  BROLVEK_TRY_VOID(check_source(input.source));
  return store::job::create_transcription(db, input);
}

error::Result<app::HandOff> delete_transcription(app::App& app, db::Db& db, std::string_view video_id) {
  BROLVEK_TRY(clip_jobs, store::job::count_clip_jobs(db, video_id));
  // A transcript whose video has clip jobs belongs to that video and is not deleted alone, because
  // the removal below takes the whole video.
  if (*clip_jobs > 0) return error::fail(error::invalid_input(i18n::msg("error.transcript.belongsToVideo")));
  return storage::remove_video(app, db, video_id, i18n::msg("error.busy.transcriptInProgress"));
}

// The list's opening text as the reader shows it: a segment with a corrected
// word reads as its kept words, every other segment as it was heard.
std::string corrected_preview(const ::pipeline::transcribe::Transcript& transcript, const TranscriptEdits& edits) {
  const auto document = ::pipeline::transcript_export::build_document("", transcript, {}, edits, {});
  // A copy, since the caller's transcript must stay as it was heard. Only the segments' texts are
  // replaced in it; their words are left alone.
  auto shown = transcript;
  // Moves forward beside the loop below, which relies on the document's segments being in rising
  // order of index.
  auto kept = document.segments.begin();
  // The transcript-wide index of the current segment's first word, the same count that the keys of
  // word_edits use.
  std::uint64_t first_word = 0;
  for (std::uint64_t i = 0; i < shown.segments.size(); ++i) {
    auto& segment = shown.segments[i];
    const std::uint64_t end_word = first_word + segment.words.size();
    // The first edit at or after this segment's start; it lies in the segment only if it is below
    // end_word. With segments of 3 and 2 words and one edit at 4, the first segment (0 to 2) finds
    // 4 and is skipped, while the second (3 to 4) takes the corrected text.
    const auto edit = edits.word_edits.lower_bound(first_word);
    // Moved on here because the `continue` below would otherwise leave the next segment with the
    // wrong start.
    first_word = end_word;
    while (kept != document.segments.end() && kept->index < i) ++kept;
    if (edit == edits.word_edits.end() || edit->first >= end_word) continue;
    // A segment whose every word was deleted is left out of the document.
    segment.text = kept != document.segments.end() && kept->index == i ? kept->text : std::string();
  }
  return ::pipeline::transcribe::transcript_summary(shown).preview;
}

// Takes the edits by value because the speaker names are cleaned in place. All checks come before
// the save, so refused edits change nothing.
error::Result<std::string> update_transcript_edits(db::Db& db, std::string_view video_id, TranscriptEdits edits) {
  BROLVEK_TRY(transcript, read_transcript(video_id));
  // Indices count the transcript the page was opened on; a newer, shorter one
  // makes them stale. The maps are ordered, so the last key is the largest.
  const std::size_t segments = transcript->segments.size();
  // With 10 segments the last valid key is 9, so a largest key of 10 is stale. An empty map has no
  // last key and must be ruled out first.
  if (!edits.segment_speakers.empty() && edits.segment_speakers.rbegin()->first >= segments) {
    return error::fail(stale());
  }
  if (!edits.word_edits.empty() && edits.word_edits.rbegin()->first >= word_count(*transcript)) {
    return error::fail(stale());
  }
  BROLVEK_TRY_VOID(clean_speaker_names(edits.speaker_names));
  // The preview is worked out from the cleaned edits and handed over in the same call, so the
  // list's text goes with the corrections it shows.
  return store::transcript::save_edits(db, video_id, edits, corrected_preview(*transcript, edits));
}

// ---------------------------------------------------------------- registration

namespace {

using app::Arm;
using app::Call;
using app::Reply;

constexpr std::string_view kTaskArea = "transcript";

// One page of the transcripts whose title or text holds the query; of all without one.
struct TranscriptPageArgs {
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
  std::optional<std::string> query;
};
// The pointer serves only to pick the overload for the type; it is never read.
constexpr auto describe_json(const TranscriptPageArgs*) {
  using namespace json::record;
  using A = TranscriptPageArgs;
  return record<A>("TranscriptPageArgs", field("offset", &A::offset), field("limit", &A::limit), field("query", &A::query));
}

// The transcripts whose title or text holds the query; all without one.
struct CountArgs {
  std::optional<std::string> query;
};
constexpr auto describe_json(const CountArgs*) {
  return json::record::record<CountArgs>("CountArgs", json::record::field("query", &CountArgs::query));
}

// A missing "videoId" is an error, whereas an artifact that does not exist is answered as an empty
// value.
Reply artifact_reply(const Call& call, ArtifactKind kind) {
  auto id = app::required(call, "videoId", app::args::text);
  if (!id) return id.error();
  return app::reply_from(read_video_artifact(*id, kind), args::as_optional_value);
}

// A stand-alone transcription of a file or a link.
struct TranscriptionArgs {
  store::job::CreateTranscriptionInput input;
};
constexpr auto describe_json(const TranscriptionArgs*) {
  return json::record::record<TranscriptionArgs>("TranscriptionArgs", json::record::field("input", &TranscriptionArgs::input));
}

// Both arguments are parsed completely before anything is stored, so malformed edits never reach
// update_transcript_edits.
Reply update_edits_reply(db::Db& db, const Call& call) {
  auto video_id = app::required(call, "videoId", app::args::text);
  if (!video_id) return video_id.error();
  auto edits = app::required(call, "edits", domain::transcript_edit::from_value);
  if (!edits) return edits.error();
  return app::reply_from(update_transcript_edits(db, *video_id, std::move(*edits)), args::as_value);
}

Reply details_reply(app::App& app, const Call& call) {
  auto db = args::database(app, call);
  if (!db) return db.error();
  auto video_id = app::required(call, "videoId", app::args::text);
  if (!video_id) return video_id.error();
  // Loading and writing the JSON both happen on the pool. The id is copied into the task.
  auto details = app::runtime::blocking(app.runtime, kTaskArea, [db = *db, id = *video_id]() {
    auto loaded = load_transcript_details(*db, id);
    return loaded ? error::Result<std::string>(to_json(*loaded)) : error::fail(std::move(loaded.error()));
  });
  if (!details) return app::reply_error(details.error());
  // The details are already JSON text, so they go out as they are instead of through reply_from.
  return Reply{true, std::move(*details)};
}

// An export of the video's transcript: its text, cut to `maxChars` code
// points when given, or written to a file.
struct RenderArgs {
  std::string video_id;
  ExportFormat format = ExportFormat::Txt;
  ExportOptions options;
  // Without a value the whole text is returned.
  std::optional<std::uint64_t> max_chars;
};
constexpr auto describe_json(const RenderArgs*) {
  using namespace json::record;
  using A = RenderArgs;
  return record<A>("RenderArgs", field("videoId", &A::video_id), field("format", &A::format), field("options", &A::options),
                   field("maxChars", &A::max_chars));
}
struct SaveArgs {
  std::string video_id;
  ExportFormat format = ExportFormat::Txt;
  ExportOptions options;
  std::string dest_path;
};
constexpr auto describe_json(const SaveArgs*) {
  using namespace json::record;
  using A = SaveArgs;
  return record<A>("SaveArgs", field("videoId", &A::video_id), field("format", &A::format), field("options", &A::options),
                   field("destPath", &A::dest_path));
}

error::Result<std::string> render_export(app::App& app, db::Db& db, const RenderArgs& a) {
  // The database is captured by reference, which holds because blocking returns the task's own
  // result and so outlasts the work. The arguments are copied.
  return app::runtime::blocking(app.runtime, kTaskArea, [&db, a] {
    return render_transcript_task(db, a.video_id, a.format, a.options, a.max_chars);
  });
}

error::Result<std::string> save_export(app::App& app, db::Db& db, const SaveArgs& a) {
  // The work folder is worked out while the lambda is being made, so the task does not need `app`.
  return app::runtime::blocking(app.runtime, kTaskArea, [&db, a, notes = clip_export::work_root(app.data_dir)] {
    return save_transcript_task(db, a.video_id, a.format, a.options, a.dest_path, notes);
  });
}

}  // namespace

// Typed registrations have their arguments unpacked from a described struct; the plain ones read
// the Call themselves. The three Async commands are those that hand their work to the blocking
// pool.
void register_commands(app::Registry& registry) {
  app::register_typed<TranscriptPageArgs>(registry, "list_transcripts", Arm::Sync,
                                          args::on_db([](db::Db& db, const TranscriptPageArgs& a) {
                                            // The limit goes before the offset here, the reverse
                                            // of their order in the struct. Both have the same
                                            // type, so the compiler would not notice a swap.
                                            return store::transcript::list_page(db, a.limit, a.offset, a.query);
                                          }));
  app::register_typed<CountArgs>(registry, "count_transcripts", Arm::Sync, args::on_db([](db::Db& db, const CountArgs& a) {
    return store::transcript::count(db, a.query);
  }));
  app::register_command(registry, "get_transcript", Arm::Sync,
                        [](app::App&, const Call& call) { return artifact_reply(call, ArtifactKind::Transcript); });
  app::register_command(registry, "get_peaks", Arm::Sync,
                        [](app::App&, const Call& call) { return artifact_reply(call, ArtifactKind::PeaksSummary); });
  app::register_typed<TranscriptionArgs>(registry, "create_transcription", Arm::Sync,
                                         args::on_db([](db::Db& db, const TranscriptionArgs& a) {
                                           return transcript::create_transcription(db, a.input);
                                         }));
  app::register_typed<args::VideoIdArgs>(registry, "delete_transcription", Arm::Sync,
                                         args::on_db([](app::App& app, db::Db& db, const args::VideoIdArgs& a) {
                                           return delete_transcription(app, db, a.video_id);
                                         }));
  app::register_command(registry, "update_transcript_edits", Arm::Sync, args::with_db(update_edits_reply), app::kListBody);
  app::register_command(registry, "get_transcript_details", Arm::Async, details_reply);
  app::register_typed<RenderArgs>(registry, "render_transcript", Arm::Async, args::on_db(render_export));
  app::register_typed<SaveArgs>(registry, "save_transcript", Arm::Async, args::on_db(save_export));
}

}  // namespace commands::transcript
