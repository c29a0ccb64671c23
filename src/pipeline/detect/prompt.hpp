#pragma once
// What the detection stage says to the model: its settings, the system text
// (a template, a fixed tail and the reply instruction), the speaker note with
// the known voice genders, and the token estimates that size its windows.
// The edit prompt shares the gender hints and their lines.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/artifacts.hpp"
#include "pipeline/transcribe/model.hpp"

namespace pipeline::detect {

struct DetectSettings {
  std::string content_type = "podcast";
  std::string prompt;
  std::uint64_t window_tokens = 8000;
  std::uint32_t min_secs = 15;
  std::uint32_t max_secs = 60;
  std::uint32_t ctx = 16384;
  float overlap = 0.15f;
  std::uint32_t max_tokens = 2048;
};

using config::artifacts::Gender;
using config::artifacts::SpeakerInfo;

// A speaker and the voice gender written "male" or "female".
using GenderHint = std::pair<std::uint64_t, std::string>;

// The speakers whose gender is male or female, in order.
std::vector<SpeakerInfo> known_speaker_genders(const std::vector<SpeakerInfo>& speakers);
// The known genders as texts; unknown ones skipped.
std::vector<GenderHint> speaker_gender_hints(const std::vector<SpeakerInfo>& genders);
// "Speaker {} is {}" per hint, in order.
std::vector<std::string> speaker_gender_lines(const std::vector<GenderHint>& hints);
// The hints sorted by speaker (stable), as lines joined with ", "; empty for none.
std::string joined_gender_hints(const std::vector<SpeakerInfo>& genders);

// "the same language as the transcript" for an empty or unknown language,
// else the language with its first character in upper case.
std::string language_phrase(std::string_view language);

// The system text of every detection request of a run.
std::string build_prompt(const DetectSettings& settings, std::string_view language, bool diarized,
                         const std::vector<SpeakerInfo>& genders);

// Per segment: characters of its text (as stored) / 4, plus 18.
std::vector<std::uint64_t> segment_token_estimates(const std::vector<pipeline::transcribe::Segment>& segments);

}  // namespace pipeline::detect
