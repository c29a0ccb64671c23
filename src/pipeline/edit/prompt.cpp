/*
 * Writes the text of an edit request: the style's own prompt or the built-in one, followed by
 * fixed instructions with notes on speakers, music, colour and B-roll. Assets are first turned
 * into catalogue lines, and a line's position is the number the model answers with. The same
 * PromptCatalogs therefore has to serve build_prompt, plan_schema and resolve_plan, in unchanged
 * order. A note is left empty when its choice is not on offer.
 */
#include "pipeline/edit/prompt.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "error/text.hpp"
#include "domain/prompt.hpp"

namespace pipeline::edit {

namespace {

// The names in double braces must match the keys that build_prompt passes, and the quoted field
// names must match plan_schema and RawPlan. The notes sit directly against the surrounding text,
// so each brings its own line breaks.
constexpr std::string_view kTail =
    "\nFirst, in \"analysis\" write one or two short sentences naming the moment's HOOK (where the story opens) and "
    "its PAYOFF (the single line it builds to \u2014 the answer, punchline, reveal, or admission), then choose the "
    "segments that keep that arc intact \u2014 never cut the payoff.\n"
    "{{speaker_note}}Select the ordered set of segments to KEEP (by #N segment number) so the clip totals between "
    "{{min_secs}} and {{max_secs}} seconds of KEPT content \u2014 use the [mm:ss] timestamps to add up only what you "
    "keep, not the gaps you skip. Each contiguous run you keep becomes one segment; the gaps you skip are cuts. To "
    "trim within the FIRST or LAST line of a kept run, you may optionally add \"start_word\" (the exact word, copied "
    "from that line, where the clip should begin) and/or \"end_word\" (the exact word where it should end) \u2014 use "
    "this to drop leading or trailing filler without keeping the whole sentence. Omit them to keep the line whole; "
    "copy the word exactly as it appears in the line.\n"
    "Also list 2-5 \"emphasis\" segment numbers: the peak / most-valuable moments (punchlines, reveals, emotional "
    "beats). {{music_note}}{{color_note}}{{broll_note}}";

constexpr std::string_view kReplyInstruction = "Respond with JSON only, matching the provided schema.";

constexpr std::string_view kSpeakerText =
    "Each segment line is tagged with who is speaking as [Speaker N] (from audio diarization). Use these labels to "
    "follow the back-and-forth between speakers and keep exchanges intact \u2014 do not cut across a question and its "
    "answer, or split a single speaker's point mid-thought (a line with no tag is an unclear or overlapping "
    "speaker).\n";

constexpr std::string_view kColorText =
    "Choose the color grade that best fits the clip's mood and set \"color\" to its number:\n";

constexpr std::string_view kBrollText =
    "B-roll: the default is NONE \u2014 an empty \"broll\" array is the normal, expected answer. Only add an entry "
    "when an asset below directly depicts the specific thing being said at that moment; matching the mood, tone, or "
    "general vibe does NOT qualify. Each entry states \"because\" (one sentence naming the spoken words and what the "
    "footage literally shows \u2014 if you cannot name both, do not add it), \"catalog\" (the asset's number from "
    "this list), and \"near_seg\" (the segment number to place it near):\n";

// The condition is the same as in plan_schema, so the prompt asks for a song exactly when the
// schema requires one; change both together.
std::string music_note(const EditSettings& settings, const PromptCatalogs& catalogs) {
  if (!music_is_auto(settings.music) || catalogs.songs.empty()) return {};
  return "Choose the single best background song for this clip based on the descriptions below, and set \"music\" "
         "to its number:\n" +
         numbered_catalog(catalogs.songs);
}

std::string color_note(const EditSettings& settings) {
  if (!settings.color_effect_auto) return {};
  std::string note(kColorText);
  // Numbers from zero, "0. original" to "7. noir", because chosen_color uses the answer directly
  // as an index into kColorEffects.
  for (std::size_t i = 0; i < std::size(kColorEffects); ++i)
    fmt::format_to(std::back_inserter(note), "{}. {}\n", i, kColorEffects[i]);
  return note;
}

std::string broll_note(const EditSettings& settings, const PromptCatalogs& catalogs) {
  // Mirrors the B-roll condition in plan_schema; an empty catalogue drops the note even when
  // B-roll is switched on.
  if (!settings.broll || catalogs.broll.empty()) return {};
  return std::string(kBrollText) + numbered_catalog(catalogs.broll);
}

// The tail continues with "Select" right after this note, so the note ends in a line break of its
// own. Without gender hints that break leaves a blank line, as kSpeakerText already ends in one.
std::string speaker_note(bool speakers_tagged, const std::vector<config::artifacts::SpeakerInfo>& genders) {
  if (!speakers_tagged) return {};
  std::string note(kSpeakerText);
  const auto hints = pipeline::detect::joined_gender_hints(genders);
  if (!hints.empty()) note += fmt::format(" Inferred speaker genders (from voice analysis, a hint only): {}.", hints);
  note += '\n';
  return note;
}

}  // namespace

PromptCatalogEntry catalog_entry(const Asset& asset) {
  std::string line = asset.name;
  const auto description = error::text::trim(asset.description);
  if (!description.empty()) fmt::format_to(std::back_inserter(line), " \u2014 {}", description);
  if (!asset.tags.empty()) fmt::format_to(std::back_inserter(line), " [{}]", fmt::join(asset.tags, ", "));
  return {asset.id, std::move(line)};
}

// Counts from zero to agree with index_below in the schema and the lookups in resolve_plan;
// counting from one would shift each choice to the next asset.
std::string numbered_catalog(const std::vector<PromptCatalogEntry>& entries) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) fmt::format_to(std::back_inserter(text), "{}. {}\n", i, entries[i].line);
  return text;
}

std::vector<PromptCatalogEntry> song_catalog(const std::vector<Asset>& songs) {
  std::vector<PromptCatalogEntry> entries;
  for (const auto& song : songs) entries.push_back(catalog_entry(song));
  return entries;
}

// Footage comes first and images fill the places left: with a limit of 10, 8 pieces of footage
// leave room for 2 images.
std::vector<PromptCatalogEntry> broll_catalog(const std::vector<Asset>& footage, const std::vector<Asset>& images,
                                              std::size_t limit) {
  std::vector<PromptCatalogEntry> entries;
  for (const auto* list : {&footage, &images}) {
    for (const auto& asset : *list) {
      // Tested before adding, so a limit of 0 gives an empty catalogue; returning leaves both
      // loops at once.
      if (entries.size() >= limit) return entries;
      entries.push_back(catalog_entry(asset));
    }
  }
  return entries;
}

// The result follows the order of `assets`, not of `pool`. An empty pool keeps nothing, and a pool
// id without a matching asset is ignored.
std::vector<Asset> filter_pool(const std::vector<Asset>& assets, const std::vector<std::string>& pool) {
  std::vector<Asset> kept;
  for (const auto& asset : assets) {
    if (std::ranges::find(pool, asset.id) != pool.end()) kept.push_back(asset);
  }
  return kept;
}

// Takes the asset lists as given and does not look at the pools in the settings; narrowing to a
// pool is filter_pool's work. Songs are listed in full, while footage and images share one limit.
PromptCatalogs prompt_catalogs(const std::vector<Asset>& songs, const std::vector<Asset>& footage,
                               const std::vector<Asset>& images, const EditSettings& settings) {
  PromptCatalogs catalogs;
  if (music_is_auto(settings.music)) catalogs.songs = song_catalog(songs);
  if (settings.broll) catalogs.broll = broll_catalog(footage, images, kBrollCatalogLimit);
  return catalogs;
}

std::vector<pipeline::detect::GenderHint> speaker_gender_hints(
    const std::vector<config::artifacts::SpeakerInfo>& genders) {
  return pipeline::detect::speaker_gender_hints(genders);
}

std::string build_prompt(const EditSettings& settings, const PromptCatalogs& catalogs, bool speakers_tagged,
                         const std::vector<config::artifacts::SpeakerInfo>& genders) {
  // A prompt of blanks alone counts as absent and selects the built-in template; otherwise the
  // prompt goes in untrimmed.
  const std::string_view base = error::text::trim(settings.prompt).empty()
                                    ? domain::prompt::builtin_template(domain::prompt::PromptKind::Edit)
                                    : std::string_view(settings.prompt);
  // The prompt and the tail are joined before rendering, so a style's own prompt can use the same
  // placeholders, such as {{max_secs}}.
  const auto text = domain::prompt::render_template(std::string(base) + std::string(kTail),
                                                      {
                                                          {"min_secs", std::to_string(settings.min_secs)},
                                                          {"max_secs", std::to_string(settings.max_secs)},
                                                          {"speaker_note", speaker_note(speakers_tagged, genders)},
                                                          {"music_note", music_note(settings, catalogs)},
                                                          {"color_note", color_note(settings)},
                                                          {"broll_note", broll_note(settings, catalogs)},
                                                      });
  // Added after rendering, so that the demand for JSON stands last in the text.
  return text + "\n" + std::string(kReplyInstruction);
}

// resolve_plan reads the answer's numbers as indices into the whole transcript and clamps them to
// its window, so it must be given the same `first` and `end` as this text.
std::string moment_transcript(const pipeline::transcribe::Transcript& transcript,
                              const pipeline::detect::SegmentSpeakers& segment_speakers, std::size_t first,
                              std::size_t end) {
  return "Moment transcript segments:\n" + pipeline::detect::segment_lines(transcript, segment_speakers, first, end);
}

}  // namespace pipeline::edit
