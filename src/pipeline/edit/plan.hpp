#pragma once
// Edit plans: the records of "editplan.json" (one planned clip per selected
// moment) and the resolution of one edit answer into its clip.
//
// The resolution never fails: each unusable element of an answer is dropped
// on its own, and an answer that cannot be read or leaves too little becomes
// the moment's plain cut (its head, up to the longest clip length).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/time_range.hpp"
#include "error/error.hpp"
#include "json/record.hpp"
#include "pipeline/detect.hpp"
#include "pipeline/edit.hpp"
#include "pipeline/transcribe/model.hpp"
#include "store/clip.hpp"

namespace pipeline::edit {

using domain::time_range::TimeRange;
using pipeline::detect::ClipCandidate;
using store::clip::BrollInsert;
using store::clip::EditDecisions;

// One planned clip: its kept ranges in play order and how it is dressed.
struct EditedClip {
  std::vector<TimeRange> segments;
  std::string title;
  std::string reason;
  EditDecisions decisions;
  bool operator==(const EditedClip&) const = default;
};

constexpr auto describe_json(const EditedClip*) {
  using namespace json::record;
  return record<EditedClip>("EditedClip", field("segments", &EditedClip::segments),
                            field("title", &EditedClip::title), field("reason", &EditedClip::reason),
                            field("decisions", &EditedClip::decisions));
}

// The model's answer for one moment, as read: segment and catalogue numbers
// still as the prompt showed them.
struct RawRange {
  std::int64_t start_seg = 0;
  std::int64_t end_seg = 0;
  std::optional<std::string> start_word;
  std::optional<std::string> end_word;
};
struct RawBroll {
  std::int64_t near_seg = 0;
  std::int64_t catalog = 0;
};
struct RawPlan {
  std::vector<RawRange> segments;
  std::optional<std::vector<std::int64_t>> emphasis;
  std::optional<std::int64_t> music;
  std::optional<std::int64_t> color;
  std::optional<std::vector<RawBroll>> broll;
};

constexpr auto describe_json(const RawRange*) {
  using namespace json::record;
  return record<RawRange>("RawRange", field("start_seg", &RawRange::start_seg), field("end_seg", &RawRange::end_seg),
                          field("start_word", &RawRange::start_word).or_default(),
                          field("end_word", &RawRange::end_word).or_default());
}
constexpr auto describe_json(const RawBroll*) {
  using namespace json::record;
  return record<RawBroll>("RawBroll", field("near_seg", &RawBroll::near_seg), field("catalog", &RawBroll::catalog));
}
constexpr auto describe_json(const RawPlan*) {
  using namespace json::record;
  return record<RawPlan>("RawPlan", field("segments", &RawPlan::segments),
                         field("emphasis", &RawPlan::emphasis).or_default(),
                         field("music", &RawPlan::music).or_default(), field("color", &RawPlan::color).or_default(),
                         field("broll", &RawPlan::broll).or_default());
}

inline constexpr std::int64_t kBrollInsertMs = 2500;
inline constexpr std::size_t kEmphasisConsidered = 5;
inline constexpr std::size_t kBrollConsidered = 3;
inline constexpr std::int64_t kShortestTailMs = 3000;
inline constexpr std::size_t kBrollReuseLimit = 2;

// The moment's head cut to the longest clip length, undressed.
EditedClip plain_cut(const EditSettings& settings, const ClipCandidate& moment);

// The clip one answer describes, for the moment whose transcript window is
// segments [first, end). Falls back to the plain cut as described above.
EditedClip resolve_plan(std::string_view answer, const pipeline::transcribe::Transcript& transcript,
                        std::size_t first, std::size_t end, const EditSettings& settings, const ClipCandidate& moment,
                        const PromptCatalogs& catalogs);

// Each B-roll asset is kept for its first `limit` inserts across the clips,
// in clip order; later inserts of it are removed.
std::vector<EditedClip> limit_broll_reuse(std::vector<EditedClip> clips, std::size_t limit);

// The job's "editplan.json": none when the file does not exist.
error::Result<std::optional<std::vector<EditedClip>>> read_edit_plan(std::string_view video_id,
                                                                     std::string_view job_id);
error::Result<void> write_edit_plan(std::string_view video_id, std::string_view job_id,
                                    const std::vector<EditedClip>& clips);

}  // namespace pipeline::edit
