#pragma once
// Byte ranges of a local file (RFC 9110, section 14): what a "Range" header
// asks of a file of a known size. Ends past the file are clamped, overlapping
// and adjacent ranges are merged, and a request that still names several
// disjoint pieces is answered whole (a server may ignore Range), so no header
// can make a reply larger than the file.
#include <cstdint>
#include <string_view>

namespace platform::shell::ranges {

enum class Answer {
  Whole,          // 200 with the whole file: no Range, one we ignore, or several pieces
  Partial,        // 206 with bytes first..last
  Unsatisfiable,  // 416 with "Content-Range: bytes */size"
};

struct Plan {
  Answer answer = Answer::Whole;
  std::uint64_t first = 0;  // Partial only: inclusive bounds inside the file
  std::uint64_t last = 0;
};

// Most range items read from one header; a longer list is ignored.
inline constexpr std::size_t kMaxItems = 100;

Plan plan(std::string_view range_header, std::uint64_t size);

}  // namespace platform::shell::ranges
