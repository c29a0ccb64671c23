// Streamed chat-completion requests to a running local model server.
#include <fmt/format.h>

#include "clients/llama.hpp"
#include "config/cancel.hpp"
#include "error/text.hpp"

namespace clients::llama {

namespace {

// llama-server's words for a model's output that does not follow the format it was asked for.
bool is_answer_off_format(const nlohmann::json& error) {
  if (!error.is_object()) return false;
  const auto message = error.find("message");
  return message != error.end() && message->is_string() &&
         message->get<std::string>().find("does not match the expected") != std::string::npos;
}

// Blank lines, comments and the fields other than data that an event stream may carry.
bool is_event_stream_field(std::string_view line) {
  return line.empty() || line.starts_with(":") || line.starts_with("event:") || line.starts_with("id:") ||
         line.starts_with("retry:");
}

struct StrangeLines {
  static constexpr std::size_t kBound = 64;
  std::size_t count = 0;
  bool heard_event = false;

  // True once too many came before any event.
  bool note() { return !heard_event && ++count > kBound; }
  error::AppError failure() const {
    return error::llama(fmt::format("{}{} line(s) that are no chat events", error::kLlamaUnreadable, count));
  }
};

const nlohmann::json* first_choice(const nlohmann::json& data) {
  const auto choices = data.find("choices");
  if (choices == data.end() || !choices->is_array() || choices->empty()) return nullptr;
  return &choices->front();
}

class LocalBackend final : public llm::Backend {
 public:
  LocalBackend(std::string base_url, std::shared_ptr<const http::Agent> agent)
      : base_url_(std::move(base_url)), agent_(std::move(agent)) {}

  error::Result<std::string> complete(std::string_view system, std::string_view user, const nlohmann::json& schema,
                                      std::uint32_t max_tokens) const override {
    http::Request request;
    request.method = "POST";
    request.url = base_url_ + "/v1/chat/completions";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = chat_request_body(system, user, schema, max_tokens)
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.max_body_bytes = llm::kMaxAnswerBytes;
    const http::StopTest stop = config::cancel::is_cancelled;
    auto sent = http::send(*agent_, std::move(request), stop);
    if (!sent) {
      if (sent.error().stopped) return error::fail(error::llama("cancelled"));
      return error::fail(error::llama("llama-server request failed: " + sent.error().text));
    }
    if (sent->status() >= 400) {
      const auto body = sent->read_all(stop);
      const auto detail = body ? fmt::format("status {}: {}", sent->status(), error::text::trim(*body))
                               : fmt::format("status {}", sent->status());
      return error::fail(error::llama("llama-server request failed: " + detail));
    }
    std::string answer;
    auto read = read_chat_stream([&] { return sent->next_line(stop); }, answer);
    // Bytes without a line end up to the bound are no event stream either.
    if (!read && read.error().text.starts_with(error::kLlamaUnreadable)) return error::fail(read.error());
    if (sent->over_limit()) return error::fail(error::llama("llama-server's answer: " + sent->failure_text()));
    if (!read) return error::fail(read.error());
    if (!*read) return error::fail(error::llama("llama-server ended the response stream early \u2014 the answer is incomplete"));
    return std::string(error::text::trim(answer));
  }

 private:
  std::string base_url_;
  std::shared_ptr<const http::Agent> agent_;
};

}  // namespace

nlohmann::json chat_request_body(std::string_view system, std::string_view user, const nlohmann::json& schema,
                                 std::uint32_t max_tokens) {
  return {
      {"max_tokens", max_tokens},
      {"temperature", 0.7},
      {"top_p", 0.8},
      {"top_k", 20},
      {"min_p", 0.0},
      {"stream", true},
      {"messages", nlohmann::json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}})},
      {"response_format",
       {{"type", "json_schema"}, {"json_schema", {{"name", "clips"}, {"strict", true}, {"schema", schema}}}}},
  };
}

error::Result<bool> read_chat_stream(const http::NextLine& next, std::string& answer) {
  // Lines before the first chat event that are not of an event stream (or a
  // data line that holds no JSON): a server whose answers are something else
  // is told as such, not read to the answer's size bound.
  StrangeLines strange;
  for (;;) {
    const auto line = next();
    if (line.kind == http::Line::Kind::End) {
      if (strange.count > 0 && !strange.heard_event) return error::fail(strange.failure());
      return false;
    }
    if (config::cancel::is_cancelled()) return error::fail(error::llama("cancelled"));
    if (line.kind == http::Line::Kind::Stopped) continue;
    if (line.kind == http::Line::Kind::Error) return error::fail(error::llama("reading the response stream: " + line.text));
    const std::string_view text = line.text;
    if (!text.starts_with("data:")) {
      if (is_event_stream_field(text)) continue;
      if (strange.note()) return error::fail(strange.failure());
      continue;
    }
    auto payload = text.substr(5);
    while (!payload.empty() && (payload.front() == ' ' || payload.front() == '\t')) payload.remove_prefix(1);
    if (payload == "[DONE]") return true;
    const auto data = nlohmann::json::parse(payload, nullptr, false);
    if (data.is_discarded()) {
      if (strange.note()) return error::fail(strange.failure());
      continue;
    }
    strange.heard_event = true;
    if (data.is_object() && data.contains("error")) {
      // The server checks the model's output against the answer's format at
      // its end: output that fails it is a stray answer, not a server that
      // stopped, and is handed on as it came for the stage to judge (asked
      // again, passed over), as a stray answer from any other model is.
      if (is_answer_off_format(data["error"])) return true;
      return error::fail(error::llama("llama-server stream error: " +
                                      data["error"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    }
    const auto* choice = data.is_object() ? first_choice(data) : nullptr;
    if (!choice || !choice->is_object()) continue;
    if (const auto delta = choice->find("delta"); delta != choice->end() && delta->is_object()) {
      if (const auto content = delta->find("content"); content != delta->end() && content->is_string()) {
        answer += content->get<std::string>();
      }
    }
    const auto finish = choice->find("finish_reason");
    if (finish == choice->end() || finish->is_null()) continue;
    // An answer cut at the token limit is not an answer.
    if (*finish == "length") {
      return error::fail(error::openai({error::LlmFailureKind::Truncated, 0, {}},
                                       "llama-server stopped at the answer-token limit"));
    }
    return true;
  }
}

llm::LlmBackend backend(const LlamaServer& server) { return std::make_shared<LocalBackend>(server.base_url, server.agent); }

}  // namespace clients::llama
