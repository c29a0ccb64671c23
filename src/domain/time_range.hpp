#pragma once
// A span of source time in signed milliseconds, used by clip segments, trims,
// plan ranges and the covered lists of the analyses. Neither order nor sign is
// checked when reading: a start after its end and negative times are kept.
// A command argument reads with json::record::from_value<TimeRange> in either form.
#include <cstdint>

#include "json/record.hpp"

namespace domain::time_range {

struct TimeRange {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const TimeRange&) const = default;
};

constexpr auto describe_json(const TimeRange*) {
  using namespace json::record;
  return record<TimeRange>("TimeRange",
                           field("start_ms", &TimeRange::start_ms),
                           field("end_ms", &TimeRange::end_ms));
}

}  // namespace domain::time_range
