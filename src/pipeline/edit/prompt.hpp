#pragma once
// What the edit stage says to the model: the catalogues of songs and B-roll
// it may choose from (numbered from 0, as the answer refers to them), the
// system text (editing instructions, a fixed tail with the optional speaker,
// music, colour and B-roll notes, the reply instruction) and the numbered,
// timed transcript of one moment.
#include <cstddef>
#include <string>
#include <vector>

#include "config/artifacts.hpp"
#include "pipeline/detect.hpp"
#include "pipeline/detect/prompt.hpp"
#include "pipeline/edit.hpp"
#include "pipeline/transcribe/model.hpp"
#include "store/asset.hpp"

namespace pipeline::edit {

using store::asset::Asset;

inline constexpr std::size_t kBrollCatalogLimit = 50;

// The asset's name, " — " and its trimmed description when there is one, and
// " [tag, tag]" when it has tags.
PromptCatalogEntry catalog_entry(const Asset& asset);
// "0. line\n1. line\n..."
std::string numbered_catalog(const std::vector<PromptCatalogEntry>& entries);
std::vector<PromptCatalogEntry> song_catalog(const std::vector<Asset>& songs);
// Footage first, then images, at most `limit` entries in all.
std::vector<PromptCatalogEntry> broll_catalog(const std::vector<Asset>& footage, const std::vector<Asset>& images,
                                              std::size_t limit);
// The assets whose id is in the pool, in the assets' order.
std::vector<Asset> filter_pool(const std::vector<Asset>& assets, const std::vector<std::string>& pool);
// Songs only for the music choice "auto"; B-roll (at most 50) only when it is on.
PromptCatalogs prompt_catalogs(const std::vector<Asset>& songs, const std::vector<Asset>& footage,
                               const std::vector<Asset>& images, const EditSettings& settings);

// The known voice genders as (speaker, "male"/"female"), unknown ones skipped.
std::vector<pipeline::detect::GenderHint> speaker_gender_hints(
    const std::vector<config::artifacts::SpeakerInfo>& genders);

// The system text of every edit request of a run.
std::string build_prompt(const EditSettings& settings, const PromptCatalogs& catalogs, bool speakers_tagged,
                         const std::vector<config::artifacts::SpeakerInfo>& genders);

// The user text of one moment: segments [first, end), numbered as in the
// whole transcript, with their clock and speaker tag.
std::string moment_transcript(const pipeline::transcribe::Transcript& transcript,
                              const pipeline::detect::SegmentSpeakers& segment_speakers, std::size_t first,
                              std::size_t end);

}  // namespace pipeline::edit
