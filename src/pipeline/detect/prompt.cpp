/*
 * Assembles the system text for detection, words the speakers' voice genders and estimates the
 * tokens of each segment. build_prompt picks the template, adds the fixed tail, fills the
 * placeholders of both in one pass and puts the reply instruction last. Its speaker note takes the
 * genders from joined_gender_hints, which filters, sorts and words them through the smaller hint
 * functions. Nothing is kept between calls.
 */
#include "pipeline/detect/prompt.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "error/text.hpp"
#include "domain/prompt.hpp"
#include "store/text.hpp"

namespace pipeline::detect {

namespace {

// Each name in double braces needs an entry of the same spelling in build_prompt's list. The
// speaker note sits directly against the sentence after it because it is either empty or ends with
// its own line break.
constexpr std::string_view kTail =
    "\nIdentify each moment by the transcript segment numbers (the #N markers): give the start_seg and end_seg that "
    "bound the FULL arc (from start to finish). Include enough lead-up for the hook to make sense and enough "
    "follow-through for the payoff to land. A moment MAY run longer than a finished clip, a later step tightens it "
    "\u2014 but keep it focused: roughly {{min_secs}} to {{max_moment_secs}} seconds (use the [mm:ss] timestamps to "
    "gauge length). Do NOT return whole topics or entire discussions.\n"
    "{{speaker_note}}Write the title and reason in {{language}}. Prefer fewer, stronger moments over many weak ones "
    "\u2014 return at most {{max_clips}}, only the genuinely compelling ones that tell a complete story.";

// The field names here must match those in clips_schema, which parse_clips relies on when it reads
// the answer.
constexpr std::string_view kReplyInstruction =
    "Respond with JSON only, matching the provided schema: an object with a \"clips\" array. Each item has "
    "start_seg, end_seg, a punchy title/hook, and a one-line reason it's compelling. The title is the headline the "
    "clip is posted with, so keep it to 6-10 words \u2014 a short, readable headline, never a sentence or a summary. "
    "Do NOT score the moments.";

constexpr std::string_view kSpeakerLine =
    "Each segment line is tagged with who is speaking as [Speaker N] (from audio diarization). Use these labels to "
    "follow who says what and the back-and-forth between speakers when picking moments (a line with no tag is an "
    "unclear or overlapping speaker).";

// The text form of kMaxClipsPerAnswer; change both together, or the prompt asks for a different
// number than parse_clips keeps.
constexpr std::string_view kMaxClips = "12";

std::string speaker_note(bool diarized, const std::vector<SpeakerInfo>& genders) {
  // Without diarization the transcript lines carry no tags to explain, so known genders are left
  // out as well.
  if (!diarized) return {};
  std::string note(kSpeakerLine);
  const auto hints = joined_gender_hints(genders);
  if (!hints.empty()) note += fmt::format(" Inferred speaker genders (from voice analysis, a hint only): {}.", hints);
  note += '\n';
  return note;
}

std::string max_moment_secs(std::uint32_t max_secs) {
  // Three times the clip length, so 60 gives 180. Working in double avoids the 32-bit wrap that
  // would start above 1431655765, and the clamp holds the result at the largest 32-bit value.
  const double value = std::clamp(3.0 * static_cast<double>(max_secs), 0.0, 4294967295.0);
  return std::to_string(static_cast<std::uint64_t>(value));
}

bool has_text(std::string_view text) { return !error::text::trim(text).empty(); }

}  // namespace

std::vector<SpeakerInfo> known_speaker_genders(const std::vector<SpeakerInfo>& speakers) {
  std::vector<SpeakerInfo> known;
  for (const auto& s : speakers) {
    if (s.gender != Gender::Unknown) known.push_back(s);
  }
  return known;
}

std::vector<GenderHint> speaker_gender_hints(const std::vector<SpeakerInfo>& genders) {
  std::vector<GenderHint> hints;
  for (const auto& s : genders) {
    if (s.gender == Gender::Male) hints.emplace_back(s.speaker, "male");
    if (s.gender == Gender::Female) hints.emplace_back(s.speaker, "female");
  }
  return hints;
}

std::vector<std::string> speaker_gender_lines(const std::vector<GenderHint>& hints) {
  std::vector<std::string> lines;
  for (const auto& [speaker, gender] : hints) lines.push_back(fmt::format("Speaker {} is {}", speaker, gender));
  return lines;
}

std::string joined_gender_hints(const std::vector<SpeakerInfo>& genders) {
  auto hints = speaker_gender_hints(genders);
  // Only the speaker number is compared, so repeated entries for one speaker keep their given
  // order. Speaker 2 female followed by speaker 1 male becomes "Speaker 1 is male, Speaker 2 is
  // female".
  std::stable_sort(hints.begin(), hints.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return fmt::format("{}", fmt::join(speaker_gender_lines(hints), ", "));
}

std::string language_phrase(std::string_view language) {
  const auto trimmed = error::text::trim(language);
  if (trimmed.empty() || domain::prompt::equals_ignoring_ascii_case(trimmed, "unknown")) return "the same language as the transcript";
  // The first character is decoded to learn its size in bytes, so one of several bytes is passed
  // to upper whole rather than split. The rest is left as written.
  const auto first = error::text::decode(trimmed, 0);
  return store::text::upper(trimmed.substr(0, first.size)) + std::string(trimmed.substr(first.size));
}

std::string build_prompt(const DetectSettings& settings, std::string_view language, bool diarized,
                         const std::vector<SpeakerInfo>& genders) {
  // A prompt of blanks alone counts as unset and gives the built-in template.
  const std::string_view base =
      has_text(settings.prompt) ? std::string_view(settings.prompt)
                                : domain::prompt::builtin_template(domain::prompt::PromptKind::Detect);
  // The tail is joined before rendering, so a custom prompt may use the same placeholders as the
  // tail.
  auto text = std::string(base) + std::string(kTail);
  text = domain::prompt::render_template(text, {
                                                     {"content_type", settings.content_type},
                                                     {"min_secs", std::to_string(settings.min_secs)},
                                                     {"max_moment_secs", max_moment_secs(settings.max_secs)},
                                                     {"max_clips", std::string(kMaxClips)},
                                                     {"speaker_note", speaker_note(diarized, genders)},
                                                     {"language", language_phrase(language)},
                                                 });
  // Added after rendering, so the instruction's text never goes through placeholder replacement.
  return text + "\n" + std::string(kReplyInstruction);
}

std::vector<std::uint64_t> segment_token_estimates(const std::vector<pipeline::transcribe::Segment>& segments) {
  std::vector<std::uint64_t> estimates;
  estimates.reserve(segments.size());
  // The division drops the remainder: 103 characters give 25 + 18 = 43, and an empty text still
  // counts 18.
  for (const auto& s : segments) estimates.push_back(error::text::length(s.text) / 4 + 18);
  return estimates;
}

}  // namespace pipeline::detect
