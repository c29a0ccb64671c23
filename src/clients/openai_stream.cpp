// The reader of a streamed Responses answer: server-sent events, one
// "event:" line and one "data:" line of JSON each.
#include "clients/openai.hpp"
#include "config/cancel.hpp"
#include "error/text.hpp"

namespace clients::openai {

namespace {

using error::LlmFailureKind;

// Failures found in the stream carry status 0, because the HTTP exchange itself had succeeded.
error::AppError stream_failure(LlmFailureKind kind, std::string detail) {
  return error::openai({kind, 0, {}}, std::move(detail));
}

// The member `name` of an object, or nullptr.
const nlohmann::json* member(const nlohmann::json* value, const char* name) {
  // Accepting nullptr lets calls be nested: member(member(&data, "response"), "error") gives
  // nullptr when a step is missing, and text_at turns that into no text.
  if (!value || !value->is_object()) return nullptr;
  const auto it = value->find(name);
  return it == value->end() ? nullptr : &*it;
}

std::optional<std::string> text_at(const nlohmann::json* value) {
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

// Moves on by the size of each decoded point and stops at the first invalid one.
bool is_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto point = error::text::decode(text, pos);
    if (!point.valid) return false;
    pos += point.size;
  }
  return true;
}

std::string_view trim_start(std::string_view text) {
  const auto trimmed = error::text::trim(text);
  // trim cuts both ends, so only the distance to its first character is used; blanks at the end of
  // the payload remain.
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// Handles one event's data; true when the event ends the reading.
bool handle_event(std::string_view event, const nlohmann::json& data, std::string& answer,
                  std::optional<error::AppError>& slot) {
  if (event == "response.output_text.delta") {
    // A delta that is missing or not a string adds nothing, and the reading goes on.
    if (auto delta = text_at(member(&data, "delta"))) answer += *delta;
    return false;
  }
  if (event == "response.completed") return true;
  if (event == "response.failed") {
    const auto message = text_at(member(member(member(&data, "response"), "error"), "message"));
    slot = stream_failure(LlmFailureKind::Failed, message.value_or("no detail given"));
    return true;
  }
  if (event == "response.incomplete") {
    const auto reason = text_at(member(member(member(&data, "response"), "incomplete_details"), "reason"));
    if (!reason) {
      slot = stream_failure(LlmFailureKind::Incomplete, "unknown");
    } else {
      // Only "max_output_tokens" counts as Truncated, the kind for which complete doubles its
      // headroom. Other reasons become Incomplete with the reason as detail.
      slot = stream_failure(*reason == "max_output_tokens" ? LlmFailureKind::Truncated : LlmFailureKind::Incomplete, *reason);
    }
    return true;
  }
  if (event == "response.refusal.done") {
    slot = stream_failure(LlmFailureKind::Refused, text_at(member(&data, "refusal")).value_or("no reason given"));
    return true;
  }
  if (event == "error") {
    // The event has no status of its own. With 500, an error without a billing code is classified
    // as ServerTrouble.
    slot = failure_from_response(data, 500);
    return true;
  }
  return false;
}

}  // namespace

// Keeps the latest event name between lines, because the name and its data arrive on separate
// lines. The caller must look at slot even when the result is true.
error::Result<bool> read_responses_stream(const http::NextLine& next, std::string& answer,
                                          std::optional<error::AppError>& slot) {
  std::string event;
  for (;;) {
    const auto line = next();
    // Tested before the cancel, so a body that has ended gives false even if a cancel came at the
    // same moment.
    if (line.kind == http::Line::Kind::End) return false;
    if (config::cancel::is_cancelled()) return error::fail(stream_failure(LlmFailureKind::Cancelled, "cancelled"));
    // A stop without a cancel is not an end: the next line is simply asked for again.
    if (line.kind == http::Line::Kind::Stopped) continue;
    if (line.kind == http::Line::Kind::Error) {
      return error::fail(stream_failure(LlmFailureKind::StreamEnded, "reading the response stream: " + line.text));
    }
    // The parser below would discard a line with invalid UTF-8 and the loop would skip it, losing
    // a piece of the answer unnoticed. This test makes it a failure instead.
    if (!is_utf8(line.text)) {
      return error::fail(
          stream_failure(LlmFailureKind::StreamEnded, "reading the response stream: stream did not contain valid UTF-8"));
    }
    const std::string_view text = line.text;
    // "data:" has five characters, so shorter lines, such as the blank one between events, can't
    // hold either field.
    if (text.size() < 5) continue;
    if (text.starts_with("event:")) {
      event = error::text::trim(text.substr(6));
      continue;
    }
    if (!text.starts_with("data:")) continue;
    const auto payload = trim_start(text.substr(5));
    // Has to precede the parser: "[DONE]" is not valid JSON and would be skipped as a discarded
    // line.
    if (payload == "[DONE]") return true;
    const auto data = nlohmann::json::parse(payload, nullptr, false);
    if (data.is_discarded()) continue;  // the event name stays for the next data line
    if (handle_event(event, data, answer, slot)) return true;
    // An event name serves one parsed data line; a further data line without its own "event:" line
    // is ignored.
    event.clear();
  }
}

}  // namespace clients::openai
