#pragma once
// The cloud model of the road test: a loopback test server whose answers are
// read off the transcript lines each request carries ("#N [m:ss] text"), so
// the clips it picks lie where the speech really is.
//
//   detection: "Moment 1" opens at the first line from 0:20, "Moment 2" at
//              the first from 1:50, and so on every 90 s, each running to the
//              last line that starts within 30 s of its opening line;
//   edit:      with three lines or more, the moment's second line is cut out
//              (two kept ranges), and the emphasis falls on its first line;
//   judge:     "Moment K" scores 0.9 - 0.5 × (K - 1), at least 0.1 (apart
//              enough that loudness never reorders the first two).
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "servers/llm_server.hpp"

namespace road {

struct Line {
  int number = 0;
  int start_secs = 0;
};

inline std::vector<Line> transcript_lines(const std::string& text) {
  static const std::regex kLine(R"(^#(\d+) \[(\d+):(\d\d)\])");
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, kLine))
      lines.push_back({std::stoi(m.str(1)), std::stoi(m.str(2)) * 60 + std::stoi(m.str(3))});
  }
  return lines;
}

// The moment opening at the first line from `from_secs`, if the lines reach there.
inline std::optional<std::pair<int, int>> moment_from(const std::vector<Line>& lines, int from_secs) {
  std::optional<std::pair<int, int>> moment;
  for (const auto& line : lines) {
    // A window of lines that starts well past the opening holds no such moment.
    if (!moment && line.start_secs >= from_secs) {
      if (line.start_secs >= from_secs + 15) return std::nullopt;
      moment = std::pair{line.number, line.number};
    }
    if (moment && line.start_secs < from_secs + 30 && line.number > moment->second) moment->second = line.number;
  }
  return moment;
}

inline std::string detection_answer(const std::string& user) {
  const auto lines = transcript_lines(user);
  nlohmann::json clips = nlohmann::json::array();
  if (lines.empty()) return R"({"clips":[]})";
  for (int k = 1, from = 20; from + 30 <= lines.back().start_secs; ++k, from += 90) {
    if (auto m = moment_from(lines, from))
      clips.push_back({{"start_seg", m->first}, {"end_seg", m->second}, {"title", fmt::format("Moment {}", k)},
                       {"reason", "a road moment"}});
  }
  return nlohmann::json{{"clips", clips}}.dump();
}

inline std::string edit_answer(const std::string& user) {
  const auto lines = transcript_lines(user);
  nlohmann::json segments = nlohmann::json::array();
  if (lines.empty()) return R"({"analysis":"nothing","segments":[],"emphasis":[]})";
  const int first = lines.front().number, last = lines.back().number;
  if (lines.size() >= 3) {
    segments.push_back({{"start_seg", first}, {"end_seg", first}});
    segments.push_back({{"start_seg", first + 2}, {"end_seg", last}});
  } else {
    segments.push_back({{"start_seg", first}, {"end_seg", last}});
  }
  return nlohmann::json{{"analysis", "tightened"}, {"segments", segments}, {"emphasis", {first}}}.dump();
}

inline std::string judge_answer(const std::string& user) {
  static const std::regex kTitle(R"(Clip title: Moment (\d+))");
  std::smatch m;
  const int k = std::regex_search(user, m, kTitle) ? std::stoi(m.str(1)) : 9;
  return fmt::format(R"({{"score":{:.1f}}})", std::max(0.1, 0.9 - 0.5 * (k - 1)));
}

inline test_servers::Reply answer(const test_servers::Received& received) {
  const auto body = received.json();
  const std::string user = body.is_object() ? body.value("input", "") : "";
  const std::string tag = body.is_object() ? body.value("prompt_cache_key", "") : "";
  if (tag.starts_with("brolvek-detect-")) return test_servers::responses_answer(detection_answer(user), 2);
  if (tag.starts_with("brolvek-edit-")) return test_servers::responses_answer(edit_answer(user), 2);
  if (tag.starts_with("brolvek-score-")) return test_servers::responses_answer(judge_answer(user), 2);
  return test_servers::error_reply(400, {{"error", {{"message", "unexpected request " + tag}}}});
}

// The server, and the environment that points an application at it.
struct Model {
  std::unique_ptr<test_servers::LlmServer> server;

  Model() {
    test_servers::Script script;
    script.respond = answer;
    server = std::make_unique<test_servers::LlmServer>(std::move(script));
  }
  std::vector<std::string> environment() const {
    return {"BROLVEK_OPENAI_BASE_URL=" + server->base_url() + "/v1", "BROLVEK_OPENAI_API_KEY=sk-road-test"};
  }
  std::size_t requests(std::string_view tag_prefix) const {
    std::size_t n = 0;
    for (const auto& r : server->received()) {
      const auto body = r.json();
      n += body.is_object() && body.value("prompt_cache_key", "").starts_with(tag_prefix);
    }
    return n;
  }
};

}  // namespace road
