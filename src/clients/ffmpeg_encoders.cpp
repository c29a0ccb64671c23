#include "clients/ffmpeg_encoders.hpp"

#include <vector>

namespace clients::ffmpeg {

namespace {

std::vector<std::string_view> tokens(std::string_view line) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while ((pos = line.find_first_not_of(ws, pos)) != std::string_view::npos) {
    auto end = line.find_first_of(ws, pos);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    fn(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

}  // namespace

std::set<std::string> parse_encoder_list(std::string_view output) {
  std::set<std::string> names;
  for_each_line(output, [&](std::string_view line) {
    auto t = tokens(line);
    // The capability column: six flags, the first V, A or S.
    if (t.size() >= 2 && t[0].size() == 6 && (t[0][0] == 'V' || t[0][0] == 'A' || t[0][0] == 'S')) {
      names.emplace(t[1]);
    }
  });
  return names;
}

std::set<std::string> parse_filter_list(std::string_view output) {
  std::set<std::string> names;
  for_each_line(output, [&](std::string_view line) {
    auto t = tokens(line);
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i].find("->") == std::string_view::npos) continue;
      if (i > 0) names.emplace(t[i - 1]);
      break;
    }
  });
  return names;
}

Args encoder_smoke_test_args(EncoderBackend backend) {
  return {"-hide_banner", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1",
          "-frames:v", "1", "-c:v", std::string(encoder_name(backend)), "-f", "null", "-"};
}

}  // namespace clients::ffmpeg
