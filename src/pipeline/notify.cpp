/*
 * Builds the localized title and body announcing that a job ended and hands them to a sink. The
 * outcome steers the text: a failure yields the stage, a shortened message and perhaps a support
 * address, while a success yields a transcript or clip-count sentence plus an optional notice.
 * Database lookups that fail fall back to neutral wording, so a notification is still produced.
 */
#include "pipeline/notify.hpp"

#include <fmt/core.h>

#include "pipeline/pipeline.hpp"
#include "store/app_setting.hpp"
#include "store/clip.hpp"
#include "store/video.hpp"

namespace pipeline::notify {

namespace {

using store::job::JobKind;

// UTF-8 bytes of the form 10xxxxxx continue a character, so skipping them counts code points.
bool is_continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

// Guards the built translation key: a stage found in neither list is named through stage_label
// instead.
bool is_known_stage(std::string_view id) {
  for (const auto& s : STAGES) {
    if (s.id == id) return true;
  }
  for (const auto& s : TRANSCRIBE_STAGES) {
    if (s.id == id) return true;
  }
  return false;
}

// A failed lookup and a blank title both end in the generic name, so the sentence never holds an
// empty one.
std::string video_name(db::Db& db, std::string_view video_id, i18n::Locale locale) {
  auto video = store::video::get(db, video_id);
  const std::string title = video ? trimmed(video->title) : std::string();
  if (title.empty()) return i18n::translate(i18n::msg("notify.yourVideo"), locale);
  return i18n::translate(i18n::with(i18n::msg("notify.videoName"), "title", ellipsize(title, 48)), locale);
}

std::string support_email(db::Db& db) {
  // Two layers are tested before the text: the query may fail, and the setting may be unset. A
  // blank setting also gives the default address.
  auto stored = store::app_setting::get(db, kSupportEmailSetting);
  if (stored && *stored && !trimmed(**stored).empty()) return trimmed(**stored);
  return std::string(kDefaultSupportEmail);
}

std::string failure_body(db::Db& db, const Failure& failure, const std::string& name, i18n::Locale locale) {
  // Trimmed before it is shortened, so blanks do not use up the 140 characters.
  const std::string message = ellipsize(trimmed(i18n::translate(failure.message.msg, locale)), 140);
  const std::string stage = is_known_stage(failure.stage)
                                ? i18n::translate(i18n::msg("notify.stage." + failure.stage), locale)
                                : stage_label(failure.stage);
  auto body = i18n::translate(i18n::with(i18n::with(i18n::with(i18n::msg("notify.failed.body"), "name", name),
                                                    "stage", stage),
                                         "message", message),
                              locale);
  if (!failure.message.support) return body;
  const auto hint = i18n::translate(i18n::with(i18n::msg("notify.supportEmail"), "email", support_email(db)), locale);
  return fmt::format("{} {}", body, hint);
}

std::string completed_body(db::Db& db, std::string_view job_id, JobKind kind, const std::string& name,
                           i18n::Locale locale) {
  if (kind == JobKind::Transcribe) {
    return i18n::translate(i18n::with(i18n::msg("notify.transcript.ready.body"), "name", name), locale);
  }
  // A failed count reads as 0 and so gives the same body as a job that made no clips.
  const std::uint32_t clips = store::clip::count_for_job(db, job_id).value_or(0);
  if (clips == 0) return i18n::translate(i18n::with(i18n::msg("notify.clips.none.body"), "name", name), locale);
  return i18n::translate(
      i18n::with(i18n::with(i18n::msg("notify.clips.made.body"), "count", clips), "name", name), locale);
}

std::string title_key(JobKind kind, bool failed) {
  switch (kind) {
    case JobKind::GetClips: return failed ? "notify.clips.failed.title" : "notify.clips.ready.title";
    case JobKind::RerunGetClips: return failed ? "notify.rerun.failed.title" : "notify.rerun.ready.title";
    case JobKind::Transcribe: return failed ? "notify.transcript.failed.title" : "notify.transcript.ready.title";
  }
  return {};
}

}  // namespace

// The result has at most n code points, the ellipsis included. With n = 4, "abcd" is returned
// whole; for "abcde" the cut is noted at "d", the fifth character exceeds n, and "abc…" comes
// back. Cutting at a lead byte keeps multi-byte characters intact.
std::string ellipsize(std::string_view text, std::size_t n) {
  if (n == 0) return {};
  std::size_t count = 0;
  std::size_t cut = 0;  // byte offset of code point n - 1, where "…" goes
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation_byte(static_cast<unsigned char>(text[i]))) continue;
    if (count == n - 1) cut = i;
    if (++count > n) return fmt::format("{}\u2026", text.substr(0, cut));
  }
  return std::string(text);
}

Notification job_notification(db::Db& db, std::string_view video_id, std::string_view job_id, JobKind kind,
                              const JobOutcome& outcome, i18n::Locale locale) {
  const std::string name = video_name(db, video_id, locale);
  Notification note;
  note.title = i18n::translate(i18n::msg(title_key(kind, outcome.failure.has_value())), locale);
  note.body = outcome.failure ? failure_body(db, *outcome.failure, name, locale)
                              : completed_body(db, job_id, kind, name, locale);
  // The notice is added to a success only; a failure body stays as built.
  if (!outcome.failure && outcome.notice) note.body = fmt::format("{} {}", note.body, i18n::translate(*outcome.notice, locale));
  return note;
}

void notify_job_finished(const NotifySink& sink, db::Db& db, std::string_view video_id, std::string_view job_id,
                         JobKind kind, const JobOutcome& outcome) {
  const auto note = job_notification(db, video_id, job_id, kind, outcome, i18n::current_locale());
  // An empty sink drops the finished note, since calling an empty function would throw.
  if (sink) sink(note.title, note.body);
}

}  // namespace pipeline::notify
