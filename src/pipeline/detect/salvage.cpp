/*
 * Recovers the complete clip objects from an answer that does not parse as a whole, scanning from
 * the first '[' and tracking strings and brace depth.
 */
#include "pipeline/detect/salvage.hpp"

namespace pipeline::detect {

std::vector<RawClip> salvage_clips(std::string_view answer) {
  std::vector<RawClip> clips;
  const auto open = answer.find('[');
  if (open == std::string_view::npos) return clips;
  std::size_t depth = 0;
  auto object_start = std::string_view::npos;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = open + 1; i < answer.size(); ++i) {
    const char c = answer[i];
    // Braces and brackets inside a string, such as a title, must not count as structure.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      if (depth == 0) object_start = i;
      ++depth;
    } else if (c == '}') {
      // Closing a nested object only lowers the depth; the outermost one is read, and skipped if
      // that fails.
      if (depth >= 2) {
        --depth;
        continue;
      }
      depth = 0;
      if (object_start == std::string_view::npos) continue;
      RawClip clip;
      if (!json::record::read_into(answer.substr(object_start, i + 1 - object_start), clip))
        clips.push_back(std::move(clip));
      object_start = std::string_view::npos;
    } else if (c == ']' && depth == 0) {
      break;
    }
  }
  return clips;
}

}  // namespace pipeline::detect
