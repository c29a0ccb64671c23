/*
 * Turns transcripts into JSON and back through one field description per type; the describe_json
 * overloads take an unused pointer, so the type alone selects one. Writing goes from
 * write_transcript through file_json, which puts the stamp's keys in front of the body made by
 * to_json. Reading is split: from_json and read_transcript fill the language and segments, while
 * stamp_from_json picks the version, model and notice out of the same text.
 */
#include "pipeline/transcribe/model.hpp"

#include "config/artifacts.hpp"
#include "error/try.hpp"
#include "json/record.hpp"

namespace pipeline::transcribe {

constexpr auto describe_json(const WordTimestamp*) {
  using namespace json::record;
  return record<WordTimestamp>("WordTimestamp", field("word", &WordTimestamp::word),
                               field("start_ms", &WordTimestamp::start_ms), field("end_ms", &WordTimestamp::end_ms),
                               field("probability", &WordTimestamp::probability));
}

constexpr auto describe_json(const Segment*) {
  using namespace json::record;
  return record<Segment>("Segment", field("text", &Segment::text), field("start_ms", &Segment::start_ms),
                         field("end_ms", &Segment::end_ms), field("words", &Segment::words));
}

// Model and notice are left out on purpose of the format: to_json does not send them, and a
// transcript read back from its file has both empty.
constexpr auto describe_json(const Transcript*) {
  using namespace json::record;
  return record<Transcript>("Transcript", field("language", &Transcript::language),
                            field("segments", &Transcript::segments));
}

// With or_default a missing key is no error, so {"language":"english","segments":[]} gives version
// 0 and two empty strings.
constexpr auto describe_json(const TranscriptStamp*) {
  using namespace json::record;
  return record<TranscriptStamp>("TranscriptStamp", field("version", &TranscriptStamp::version).or_default(),
                                 field("model", &TranscriptStamp::model).or_default(),
                                 field("notice", &TranscriptStamp::notice).or_default());
}

error::Result<std::string> to_json(const Transcript& transcript) { return json::record::write(transcript); }

error::Result<std::string> file_json(const Transcript& transcript) {
  auto body = to_json(transcript);
  if (!body) return body;
  // The transcript's own object with the version (and the model and notice) in front of its first key.
  std::string head = "{\"version\":" + std::to_string(kTranscriptVersion) + ",";
  if (!transcript.model.empty()) {
    // Written as a JSON value, which brings its own quotes and escapes any special characters in
    // the name.
    auto model = json::record::write(transcript.model);
    if (!model) return model;
    head += "\"model\":" + *model + ",";
  }
  if (!transcript.notice.empty()) {
    auto notice = json::record::write(transcript.notice);
    if (!notice) return notice;
    head += "\"notice\":" + *notice + ",";
  }
  // Dropping the body's opening brace joins the two: {"version":1, followed by
  // "language":"english","segments":[]}. The comma that ends the head is valid only because the
  // body always has at least one key.
  return head + body->substr(1);
}

error::Result<Transcript> from_json(std::string_view text) { return json::record::read<Transcript>(text); }

error::Result<TranscriptStamp> stamp_from_json(std::string_view text) {
  return json::record::read<TranscriptStamp>(text);
}

}  // namespace pipeline::transcribe

namespace config::artifacts {

error::Result<void> write_transcript(const std::filesystem::path& path,
                                     const pipeline::transcribe::Transcript& transcript) {
  if (path.empty()) return error::fail(error::io_errno(EINVAL));
  BROLVEK_TRY(text, pipeline::transcribe::file_json(transcript));
  // The finished text is written as bytes, since the record description of a transcript has no
  // version to write.
  return write_bytes(path, *text);
}

error::Result<std::optional<pipeline::transcribe::Transcript>> read_transcript(const std::filesystem::path& path) {
  return read_record<pipeline::transcribe::Transcript>(path);
}

}  // namespace config::artifacts
