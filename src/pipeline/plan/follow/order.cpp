/*
 * Supplies the comparisons that rank windows and persons, and the talk totals that the person
 * ranking reads; talk_time has to run first, over the same stretch.
 */
#include "pipeline/plan/follow/order.hpp"

#include <algorithm>
#include <bit>

namespace pipeline::plan::follow {

namespace {

// IEEE 754 totalOrder as a signed integer key: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  // Flipping all bits but the sign reverses the order of negative values: -0.0 becomes -1, just
  // below the 0 of +0.0.
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

std::int64_t talk_of(const TalkTime& talk, std::uint64_t person) {
  const auto it = talk.find(person);
  return it == talk.end() ? 0 : it->second;
}

}  // namespace

TalkTime talk_time(const SpeakerTimeline& timeline, std::int64_t end_ms) {
  TalkTime talk;
  for (std::size_t i = 0; i < timeline.size(); ++i) {
    const std::int64_t until = i + 1 < timeline.size() ? timeline[i + 1].start_ms : end_ms;
    // Entries at 0 and 1000 with end_ms 1500 give 1000 and 500; an entry that starts after end_ms
    // adds 0.
    talk[timeline[i].person_id] += std::max<std::int64_t>(0, until - timeline[i].start_ms);
  }
  return talk;
}

bool subject_window_order(std::size_t a, std::size_t b, const std::vector<domain::plan::NormRect>& frames) {
  const auto ka = total_order_key(frames[a].w * frames[a].h);
  const auto kb = total_order_key(frames[b].w * frames[b].h);
  if (ka != kb) return ka > kb;
  return a < b;
}

bool person_priority_order(const faces::FollowPath& a, const faces::FollowPath& b, const TalkTime& talk) {
  const auto ta = talk_of(talk, a.person_id);
  const auto tb = talk_of(talk, b.person_id);
  if (ta != tb) return ta > tb;
  // Both paths need at least one point.
  return a.points.front().ts_ms < b.points.front().ts_ms;
}

}  // namespace pipeline::plan::follow
