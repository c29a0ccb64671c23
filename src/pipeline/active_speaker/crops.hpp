#pragma once
// Face crops for active-speaker scoring: the video (or one piece of it)
// decoded by ffmpeg into square grey frames at the scoring rate; for every
// frame, each visible face track either gets a fixed score (0.0 outside
// speech, 0.5 when it is the only face in speech) or a 112 × 112 crop added
// to its batch, which the batch scorer runs through the model when full.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "pipeline/active_speaker/score.hpp"

namespace pipeline::active_speaker::crops {

error::Result<void> crop_and_score(const std::filesystem::path& media, const AsdSettings& settings,
                                   const std::optional<Piece>& piece, std::uint64_t first_frame,
                                   ScoringContext& context);

// The track's box at t: held before the first and after the last point,
// linear between the points around t.
faces::FaceBox box_at(const std::vector<faces::PathPoint>& path, std::int64_t t);

// The 112 × 112 crop of the box widened by `margin` on each axis (at most
// the frame), sampled bilinearly from the side × side grey frame; outside
// the frame the edge pixels repeat.
std::vector<std::uint8_t> cut_crop(std::span<const std::uint8_t> frame, std::uint32_t side, const faces::FaceBox& box,
                                   float margin);

// True inside a window (ends included); every time when there are no
// windows at all, none when the list is empty.
bool in_speech(const std::optional<SpeechWindows>& windows, std::int64_t t);

}  // namespace pipeline::active_speaker::crops
