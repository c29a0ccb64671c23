/*
 * Supplies the built-in instruction texts for the language model and fills named placeholders in a
 * template. A caller can take a text from builtin_template and pass it to render_template with
 * name and value pairs; the latter accepts any other template just as well. Each pair becomes one
 * full replacement pass over the result of the pair before it, so the order of the pairs can
 * matter. The case-insensitive comparison stands apart from that path. No function here keeps
 * state between calls.
 */
#include "domain/prompt.hpp"

#include <fmt/format.h>

namespace domain::prompt {

namespace {

// Text for finding moments in a whole transcript. It holds one placeholder, {{content_type}},
// which stays in the text literally unless render_template receives a pair named exactly
// content_type. The raw string needs no escapes for quotes, parentheses or line breaks, and every
// line break and space inside it is part of the prompt. Only a closing parenthesis followed by TPL
// and a quote ends it, so the prose must not contain that sequence.
constexpr std::string_view kDetectTemplate = R"TPL(Analyze the transcript of a longer {{content_type}} video and find the most clip-worthy MOMENTS for vertical short clips (TikTok/Reels/Shorts).

A great short tells a complete little story with a clear narrative line that a first-time viewer can follow from its first second to its last. It has three parts:
1. HOOK / SETUP: a question, tension, a bold claim, a strong statement, or the start of a story that makes the viewer want to stay. It should land within the first few seconds.
2. STORY / PAYLOAD: the explanation, escalation, or back-and-forth that develops what the hook opened and keeps the viewer curious.
3. ENDING / PAYOFF: a resolution, conclusion, punchline, reveal, or takeaway that closes the loop the hook opened, so the clip feels finished.

Rules you must always follow:
1. Every moment includes its own beginning, middle, and end, so it works as a story on its own.
2. Never start a moment mid-thought, and never stop it before the point lands; let the last sentence finish.
3. Every moment is self-contained and easy to understand without the rest of the transcript: a viewer who has never seen the full video must still get it.
4. Skip intros, filler, and dead air: greetings, housekeeping, and long pauses are never part of a moment.
5. Keep the line that introduces the subject. When the speaker refers to a person, place, product, or topic that a viewer must recognise, start the moment at the earlier line that first names it, never at a line that opens on an unexplained pronoun or shorthand (for example, start at "My brother Tom quit his job", not at "So he just walked out").
6. A genuinely compelling passage that does not fit the hook, story, and ending shape (a single powerful quote, a punchy exchange) may be returned anyway. Prefer complete arcs, but do not force one onto a passage that has none.

What to look for: every selected moment must give standalone value to a viewer who sees only the clip, through at least one of these three aims:
1. It tells a compelling story, even if it is only a short anecdote.
2. It teaches something useful (a practical tip, a surprising fact, an insight, a lesson, or a helpful explanation) that is understood without further context.
3. It evokes a strong emotional response (surprise, curiosity, excitement, awe, inspiration, humour, tension, empathy, shock, or controversy) that makes viewers keep watching or share it.)TPL";

// Text for turning one chosen moment into an edit plan, with rules for B-roll, music, cuts and
// segment choice. Unlike the detection text it has no double-brace placeholder, so render_template
// returns it unchanged whatever non-empty names it is given. A placeholder added here also needs a
// matching pair from the caller.
constexpr std::string_view kEditTemplate = R"TPL(Analyze the transcript segments of ONE promising moment from a longer video and produce ONE vertical short-clip edit plan that plays as a single coherent story a first-time viewer can follow effortlessly.

A great short should contain one or more of the following aspects:
1. Tells a compelling story with a clear beginning, development, or payoff, even if it's only a short anecdote.
2. Teaches the viewer something useful, such as a practical tip, surprising fact, insight, lesson, or explanation that can be understood without additional context.
3. Evokes a strong emotional response, including surprise, curiosity, excitement, awe, inspiration, humor, tension, empathy, shock, or controversy. The moment should make viewers feel compelled to keep watching or share it with others.

Follow these rules when selecting B-roll footage:
1. THE DEFAULT IS NO B-ROLL. Most clips should have none. Only insert B-roll when available footage directly depicts the specific thing being said at that exact moment — for example, if the speaker mentions John Doe, show footage or an image of John Doe (if suitable media is available).
2. Matching the mood, tone, or general vibe of the moment does NOT qualify. Never use unrelated or loosely related footage. If nothing directly depicts the current topic, insert nothing.
3. Prioritize accuracy over visual variety. It is always better to show no B-roll than footage that could confuse or mislead the viewer.
4. Maintain contextual consistency. Avoid showing people, places, objects, or events that could be mistaken for the subject currently being discussed.
5. Do not reuse the same B-roll footage within a single clip. Each B-roll segment should be unique unless repetition is necessary for continuity or emphasis.

Follow these rules for selecting a background song:
1. Match the emotional tone of the scene. Choose music that reinforces the intended emotion (e.g. inspirational, suspenseful, upbeat, emotional, calm, or dramatic).
2. Ensure the music fits the topic. For example, use corporate music for business content, cinematic music for storytelling, electronic music for technology, and light acoustic music for educational or lifestyle content.
3. If no suitable music is available, do not force a poor match. It is better to use no background music than music that clashes with the video's content.


Follow these rules for applying cuts:
1. UNDERSTAND THE MOMENT BEFORE YOU CUT ANYTHING.
2. Apply cuts to filter out filler, a tangent, a repetition, or dead air.
3. The line right before the cut and the line right after it still connect naturally, so the viewer would not notice a jump.
4. After applying the cuts (if any) review the edited short from start to finish and make sure it is easy to follow and it makes sense.
5. DEFAULT TO KEEPING ONE CONTINUOUS RUN of segments. Cutting is the exception, not the rule: a slightly longer clip that flows beats a shorter choppy one, and one continuous window almost always beats stitching far-apart pieces together.
6. Prefer few, invisible cuts over many small ones; when in doubt, keep it whole.


Follow these rules when selecting the right video segments:
1. Start with a strong hook. Questions, bold claims, surprising facts, controversial statements, or emotionally impactful moments should always be used as the introduction whenever possible.
2. Capture complete thoughts. Never start or end a segment in the middle of a sentence or idea. The viewer should be able to understand the message without missing context.
3. If the clip is getting too long, keep only the highest-value content. Remove filler words, long pauses, greetings, repetitive explanations, and off-topic tangents unless they meaningfully contribute to the story.
4. Preserve the narrative flow. If multiple moments are selected, they should flow naturally from one to the next without feeling abrupt or confusing.
5. Maintain context. Do not remove so much context that the speaker's message becomes misleading or difficult to understand.
6. End with impact. Whenever possible, finish on a satisfying conclusion, memorable takeaway, surprising insight, or strong call to action rather than ending abruptly.)TPL";

}  // namespace

// Any kind other than Edit gets the detection text, so a new PromptKind needs its own branch here.
// The view points at a string literal and stays valid for the whole run of the program.
std::string_view builtin_template(PromptKind kind) {
  return kind == PromptKind::Edit ? kEditTemplate : kDetectTemplate;
}

namespace {

// One left-to-right pass: every non-overlapping occurrence of the pattern.
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view value) {
  std::string out;
  // With a value at least as long as the pattern the result cannot be shorter than the text, so
  // that much room is certain to be used.
  if (pattern.size() <= value.size()) out.reserve(text.size());
  std::size_t from = 0;
  // The pattern must not be empty, or from would never advance and the loop would not end;
  // render_template always passes at least the four braces. With "longer {{content_type}} video"
  // and the value "podcast", the match is at 7, from becomes 23, and the tail " video" completes
  // "longer podcast video".
  for (auto at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, from)) {
    out.append(text.substr(from, at - from));
    out.append(value);
    // Continues behind the match in the source text, so an inserted value is not searched again in
    // this pass, even if it contains the pattern.
    from = at + pattern.size();
  }
  // Copies what follows the last match, or the whole text when there was none; from is at most
  // text.size(), so substr cannot throw.
  out.append(text.substr(from));
  return out;
}

}  // namespace

// Only the first argument is lowered. The second must already be lower case, because a capital A
// to Z in it can never match.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
  // Equal lengths also keep the index below inside lower_word.
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Capitals lie 32 below their small letters in ASCII, so 'A' (65) becomes 'a' (97). Other
    // bytes, including those of UTF-8 letters, must match exactly, and the locale plays no part.
    const char lowered = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    if (lowered != lower_word[i]) return false;
  }
  return true;
}

// Applies the pairs in list order, each to the output of the previous one. A value that itself
// contains {{b}} therefore has it filled in when b comes later in the list, but keeps it when b
// came earlier. Placeholders without a pair stay as they are, and names without a placeholder
// change nothing. Names match exactly, including case and inner spaces.
std::string render_template(std::string_view text, const std::vector<TemplateValue>& values) {
  std::string out(text);
  // In a format string a doubled brace prints one brace, so the five opening and closing braces
  // yield two literal ones on each side of the name: content_type becomes {{content_type}}.
  for (const auto& [name, value] : values) out = replace_all(out, fmt::format("{{{{{}}}}}", name), value);
  return out;
}

}  // namespace domain::prompt
