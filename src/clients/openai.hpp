#pragma once
// The cloud model client: streamed Responses requests with the user's API key,
// the answer schema in the strict form the service accepts, retries of
// transient failures with back-off (or the service's Retry-After), a larger
// token allowance after a truncated answer, and the classification of failed
// exchanges into failure kinds. Also the key test and the reachability probe
// of the settings page.
//
// Generic JSON objects built here (the request body, rewritten schemas) keep
// their members in ascending byte order of the names: nlohmann::json's map.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/http.hpp"
#include "clients/llm_backend.hpp"
#include "error/error.hpp"

namespace clients::openai {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";

// BROLVEK_OPENAI_BASE_URL trimmed and without trailing "/", or the default
// when that leaves nothing. Read from the environment on every call.
std::string base_url();
std::string base_url_from(std::optional<std::string_view> value);

// ---- Classification ----

// The failure for an error body (null when not JSON) and a status; never with a delay.
error::AppError failure_from_response(const nlohmann::json& body, std::uint16_t status);

// A Retry-After value in whole seconds ("7", " +7 "); none for dates, fractions, signs, overflow.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// No HTTP answer: Unreachable, after the line "openai: transport error: {}" on standard error.
error::AppError map_call_error(const http::TransportFailure& failure);
// An answer with an error status: its body classified, with the Retry-After
// delay kept only for a transient kind.
error::AppError map_call_error(std::uint16_t status, std::optional<std::string_view> retry_after, std::string_view body);

// ---- Schemas ----

// The string items of a JSON array, in order; anything else gives none.
std::vector<std::string> collect_string_items(const nlohmann::json& items);

// The strict form: unsupported keywords dropped, every property required by
// name (an optional one made nullable), no other members unless allowed.
nlohmann::json strict_schema(const nlohmann::json& schema);

// ---- The response stream ----

// Reads events until a terminal one: the text deltas go to `answer`, a failure
// event fills `slot`. True at a terminal event or "[DONE]", false when the body
// ended first; an error when cancelled or the body could not be read.
error::Result<bool> read_responses_stream(const http::NextLine& next, std::string& answer,
                                          std::optional<error::AppError>& slot);

// ---- The client ----

// Waits between attempts; tests replace it to run without real pauses.
using Sleep = std::function<void(std::chrono::milliseconds)>;

struct OpenAiClient {
  std::string api_key;
  std::string model;
  std::string effort;
  std::string base_url;
  std::optional<std::string> prompt_cache_key;
  std::shared_ptr<const http::Agent> agent;
  Sleep sleep;

  // Reads the base address once; connect 30 s, silence 300 s, no overall deadline.
  static OpenAiClient create(std::string api_key, std::string model, std::string effort);

  error::Result<std::string> complete(std::string_view system, std::string_view user, const nlohmann::json& schema,
                                      std::uint32_t max_tokens) const;
};

// The body of one attempt; `schema` is already in strict form.
nlohmann::json request_body(const OpenAiClient& client, std::string_view system, std::string_view user,
                            const nlohmann::json& schema, std::uint32_t max_output_tokens);

// The pause before retry number `retry` (1-based): the service's delay when it
// gave one, else 600 ms × 2^retry plus a jitter of the clock's milliseconds
// modulo 250; never more than 20 s.
std::chrono::milliseconds backoff_delay(std::uint32_t retry, std::optional<std::uint64_t> retry_after,
                                        std::chrono::system_clock::time_point now);

// The client behind a shareable backend handle.
llm::LlmBackend backend(OpenAiClient client);

// ---- Settings checks ----

// Success when the key may use the service; else the failure that says why.
// Two requests at most, 20 s each.
error::Result<void> test_key(std::string_view api_key);

// True when the service answered at all (any status) within 6 s.
bool is_reachable();

}  // namespace clients::openai
