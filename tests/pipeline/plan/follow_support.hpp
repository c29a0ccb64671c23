#pragma once
// Synthetic follow paths: a face box sampled every 125 ms (the analysis rate).
#include <cstdint>
#include <functional>
#include <vector>

#include "pipeline/faces/follow.hpp"

namespace plan_test {

using pipeline::faces::FaceBox;
using pipeline::faces::FollowPath;

// A 0.1 × 0.15 face centred on (cx, cy) in source fractions.
inline FaceBox face_at(float cx, float cy) { return {cx - 0.05f, cy - 0.075f, 0.1f, 0.15f}; }

// Points from `from` to `to` inclusive every `step` ms, the box given by `at(t)`.
inline FollowPath path(std::uint64_t person, std::int64_t from, std::int64_t to,
                       const std::function<FaceBox(std::int64_t)>& at, std::int64_t step = 125) {
  FollowPath p;
  p.person_id = person;
  for (std::int64_t t = from; t <= to; t += step) p.points.push_back({t, at(t)});
  return p;
}

inline FollowPath still(std::uint64_t person, std::int64_t from, std::int64_t to, float cx, float cy) {
  return path(person, from, to, [=](std::int64_t) { return face_at(cx, cy); });
}

}  // namespace plan_test
