#pragma once
// The detection model's answer as read, and the salvage of the clip objects
// that are intact in an answer that does not read as a whole (cut off, in a
// code fence, after prose). Depends on the record layer's core alone, so the
// fuzzing build can take it too.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace pipeline::detect {

// One clip of the model's answer, by transcript segment numbers.
struct RawClip {
  std::int64_t start_seg = 0;
  std::int64_t end_seg = 0;
  std::string title;
  std::string reason;
  bool operator==(const RawClip&) const = default;
};

struct RawClips {
  std::vector<RawClip> clips;
};

constexpr auto describe_json(const RawClip*) {
  using namespace json::record;
  return record<RawClip>("RawClip", field("start_seg", &RawClip::start_seg), field("end_seg", &RawClip::end_seg),
                         field("title", &RawClip::title), field("reason", &RawClip::reason));
}
constexpr auto describe_json(const RawClips*) {
  using namespace json::record;
  return record<RawClips>("RawClips", field("clips", &RawClips::clips));
}

// The clip objects that read one by one: the complete top-level objects
// after the answer's first "[", up to the "]" that closes it. Characters in
// JSON strings never count as structure.
std::vector<RawClip> salvage_clips(std::string_view answer);

}  // namespace pipeline::detect
