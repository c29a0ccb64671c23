#pragma once
// Checks of a render plan that comes from outside the backend (the editor's
// export). The readers of model.hpp check kinds only; these checks refuse,
// before anything renders, a plan whose numbers are not finite or lie outside
// their ranges, whose lists are longer than a render can carry, whose
// timeline spans leave the clip, whose segments leave the video or whose
// media is not in the library.
//
// Every refusal is an InvalidInput with a catalogue key; the invalid and
// too-large ones name the offending field ("segments[2].windows[0].frame").
#include <cstdint>
#include <functional>
#include <string_view>

#include "error/error.hpp"
#include "domain/plan.hpp"

namespace pipeline::plan::check {

// Bounds of a plan the export accepts. Each is far above what the editor
// makes; together they keep the render's subtitle files and each of its
// ffmpeg runs of a size ffmpeg handles (a plan of many segments renders them
// in bounded groups: see render/clip.hpp).
struct Limits {
  static constexpr std::size_t kSegments = 500;
  static constexpr std::size_t kWindows = 6;
  static constexpr std::size_t kKeysPerTrack = 5000;
  static constexpr std::size_t kKeys = 20000;  // over the whole plan
  static constexpr std::size_t kPoints = 1000;  // per volume envelope
  static constexpr std::size_t kTrackItems = 500;  // texts, colour pieces, music pieces, watermarks
  static constexpr std::size_t kCensorSpans = 5000;
  static constexpr std::size_t kPages = 5000;
  static constexpr std::size_t kWordsPerPage = 200;
  static constexpr std::size_t kWords = 20000;
  static constexpr std::size_t kTextBytes = 4000;   // a text's content
  static constexpr std::size_t kWordBytes = 400;    // one caption word
  static constexpr std::size_t kNameBytes = 512;    // ids, fonts, colours, effect names
  static constexpr std::size_t kPathBytes = 4096;
  static constexpr std::int64_t kTimeMs = 360'000'000;  // 100 hours: any time in a plan
  static constexpr std::uint32_t kDims = 32768;         // b-roll media sides
  static constexpr std::uint32_t kRatioSide = 10000;
};

// What the plan needs of the world: the length of the video it cuts and the
// library's answers about its media.
struct Context {
  std::int64_t video_ms = 0;
  std::function<bool(std::string_view asset_id)> broll_known;  // footage or image that exists
  std::function<bool(std::string_view asset_id)> audio_known;  // a song or sound that exists
  std::function<bool(std::string_view path)> watermark_known;  // a logo of the watermark folder
};

// The plan alone: "error.export.noSegments", "error.export.zeroDuration",
// "error.export.noWindows" (segments in order, the first failing one
// decides), then "error.export.tooLarge" {field, max} and
// "error.export.invalidPlan" {field}.
error::Result<void> shape(const domain::plan::RenderPlan& plan);

// The plan against its video and the library: "error.export.outsideVideo"
// for a segment beyond the video's end, "error.export.unknownMedia" for
// media the library does not hold. Run after shape().
error::Result<void> against(const domain::plan::RenderPlan& plan, const Context& context);

}  // namespace pipeline::plan::check
