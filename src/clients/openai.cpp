/*
 * Sends one prompt to the Responses endpoint and returns the trimmed answer text, repeating the
 * exchange while it fails in a passing way. complete refuses a base address that may not carry the
 * key, rewrites the schema once, then loops over attempt, which builds the body, sends it and
 * feeds the lines to read_responses_stream. status_failure and map_call_error turn failures into
 * kinds, and the loop reads the kind to stop, wait or enlarge the token limit. A call leaves the
 * client unchanged: headroom and the retry count are locals of complete. Generation listens for a
 * cancel, while test_key and is_reachable listen for shutdown and run outside the retry loop.
 */
#include "clients/openai.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "config/cancel.hpp"
#include "error/text.hpp"

namespace clients::openai {

namespace {

using error::LlmFailureKind;
using std::chrono::milliseconds;

// Tokens added on top of the caller's max_tokens in the first attempt; complete doubles this share
// after a truncated answer.
constexpr std::uint32_t kFirstHeadroom = 25'000;
// Counts repeats, not attempts: with 3, one call sends at most four requests.
constexpr std::uint32_t kMaxRetries = 3;
// Caps the service's Retry-After as well as the computed back-off.
constexpr milliseconds kLongestPause{20'000};
// The longest single sleep in wait_out, and so roughly the longest a cancel goes unnoticed during
// a pause.
constexpr milliseconds kCancelSlice{200};
constexpr milliseconds kKeyTestDeadline{20'000};
constexpr milliseconds kProbeDeadline{6'000};

bool cancelled() { return config::cancel::is_cancelled(); }
bool shutting_down() { return config::cancel::is_shutting_down(); }

// The test is written as a subtraction because a + b could already have wrapped around. A sum past
// the maximum stays at the maximum, so doubling the headroom can never turn it into a small
// number.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// Compact JSON. The replace handler puts U+FFFD in place of invalid UTF-8; with the default
// handler dump would throw on a transcript that holds one bad byte.
std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The key goes only over https, or in plain http to this computer. The
// refusal's words ("is neither https nor this computer") tell the user's
// message apart from a connection that failed.
std::optional<error::AppError> insecure_base(const std::string& base) {
  if (http::may_carry_secret(base)) return std::nullopt;
  return error::openai({LlmFailureKind::Unreachable, 0, {}},
                       fmt::format("the API address {} is neither https nor this computer; the key was not sent", base));
}

// Callers run insecure_base on the base address first; this function only marks the request as
// carrying a secret and fills in the header.
http::Request keyed_request(std::string method, std::string url, std::string_view api_key) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {{"Authorization", fmt::format("Bearer {}", api_key)}};
  request.carries_secret = true;
  // libcurl would drop the key on the way to another host, but not the body
  // with the transcript in it.
  request.same_host_only = true;
  return request;
}

// An answer with an error status, classified with its whole body; a redirect
// (one to another host, the only kind left unfollowed) fails as its status.
error::AppError status_failure(http::Response& response, const http::StopTest& stop) {
  if (response.status() < 400) {
    return error::openai({LlmFailureKind::Http, static_cast<std::uint16_t>(response.status()), {}},
                         response.failure_text());
  }
  // A body that can't be read counts as empty, which leaves the status alone to decide the kind.
  const auto body = response.read_all(stop).value_or("");
  const auto retry_after = response.header("retry-after");
  return map_call_error(static_cast<std::uint16_t>(response.status()),
                        retry_after ? std::optional<std::string_view>(*retry_after) : std::nullopt, body);
}

// One exchange without any retry. The error it returns carries the kind, and for an error status
// also the Retry-After delay, that complete uses to choose its next step.
error::Result<std::string> attempt(const OpenAiClient& client, std::string_view system, std::string_view user,
                                   const nlohmann::json& strict, std::uint32_t max_output_tokens) {
  auto request = keyed_request("POST", client.base_url + "/responses", client.api_key);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json_text(request_body(client, system, user, strict, max_output_tokens));
  request.max_body_bytes = llm::kMaxAnswerBytes;
  const http::StopTest stop = cancelled;
  auto sent = http::send(*client.agent, std::move(request), stop);
  if (!sent) {
    if (sent.error().stopped) return error::fail(error::openai({LlmFailureKind::Cancelled, 0, {}}, "cancelled"));
    return error::fail(map_call_error(sent.error()));
  }
  // Redirect statuses count as failures too, hence 300 and not 400. The event stream is read only
  // after this test, since an error answer is read as one whole body.
  if (sent->status() >= 300) return error::fail(status_failure(*sent, stop));
  std::string answer;
  std::optional<error::AppError> slot;
  // The lambda pulls one line at a time, so the answer grows as events arrive. The three outcomes
  // below are told apart by the result, by slot and by the returned bool.
  auto read = read_responses_stream([&] { return sent->next_line(stop); }, answer, slot);
  // A stream that will not end is no passing trouble: asking again would read the same.
  if (sent->over_limit()) return error::fail(error::openai({LlmFailureKind::Failed, 0, {}}, sent->failure_text()));
  if (!read) return error::fail(read.error());
  // A failure event also makes the reader return true, so slot has to be looked at before the
  // answer is used. Text gathered up to that point is thrown away.
  if (slot) return error::fail(std::move(*slot));
  if (!*read) {
    return error::fail(
        error::openai({LlmFailureKind::StreamEnded, 0, {}}, "no response.completed before the stream ended"));
  }
  return std::string(error::text::trim(answer));
}

// Sleeps `delay` in slices, asking for a cancel before each; false when cancelled.
bool wait_out(const Sleep& sleep, milliseconds delay) {
  // A zero delay, as from "Retry-After: 0", skips the loop and returns true without asking for a
  // cancel.
  while (delay > milliseconds::zero()) {
    if (cancelled()) return false;
    // The last slice is the remainder: 1,295 ms is slept as six slices of 200 ms and one of 95 ms.
    const auto slice = std::min(delay, kCancelSlice);
    if (sleep) {
      sleep(slice);
    } else {
      std::this_thread::sleep_for(slice);
    }
    delay -= slice;
  }
  return true;
}

// Adapts the client to the Backend interface. It owns its copy of the client, so the handle made
// by backend() does not depend on the caller's object.
class CloudBackend final : public llm::Backend {
 public:
  explicit CloudBackend(OpenAiClient client) : client_(std::move(client)) {}
  error::Result<std::string> complete(std::string_view system, std::string_view user, const nlohmann::json& schema,
                                      std::uint32_t max_tokens) const override {
    return client_.complete(system, user, schema, max_tokens);
  }

 private:
  OpenAiClient client_;
};

}  // namespace

std::string base_url_from(std::optional<std::string_view> value) {
  if (value) {
    auto text = error::text::trim(*value);
    while (text.ends_with('/')) text.remove_suffix(1);
    if (!text.empty()) return std::string(text);
  }
  return std::string(kDefaultBaseUrl);
}

std::string base_url() {
  const char* value = std::getenv("BROLVEK_OPENAI_BASE_URL");
  return base_url_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

// Leaves sleep and prompt_cache_key empty: wait_out then really sleeps, and request_body omits the
// cache key.
OpenAiClient OpenAiClient::create(std::string api_key, std::string model, std::string effort) {
  OpenAiClient client;
  client.api_key = std::move(api_key);
  client.model = std::move(model);
  client.effort = std::move(effort);
  client.base_url = openai::base_url();
  client.agent = std::make_shared<http::Agent>(http::Timeouts{});
  return client;
}

// "strict" is set to true here without a look at the schema, which is why complete passes it
// through strict_schema beforehand. The stream flag must agree with attempt, which reads the
// answer as events.
nlohmann::json request_body(const OpenAiClient& client, std::string_view system, std::string_view user,
                            const nlohmann::json& schema, std::uint32_t max_output_tokens) {
  nlohmann::json body = {
      {"model", client.model},
      {"instructions", system},
      {"input", user},
      {"text", {{"format", {{"type", "json_schema"}, {"name", "brolvek_result"}, {"strict", true}, {"schema", schema}}}}},
      {"reasoning", {{"effort", client.effort}}},
      {"max_output_tokens", max_output_tokens},
      {"stream", true},
      {"store", false},
  };
  if (client.prompt_cache_key) body["prompt_cache_key"] = *client.prompt_cache_key;
  return body;
}

milliseconds backoff_delay(std::uint32_t retry, std::optional<std::uint64_t> retry_after,
                           std::chrono::system_clock::time_point now) {
  if (retry_after) {
    // The cap is applied in seconds, before the multiplication by 1000, so a huge Retry-After
    // can't overflow. A value of 7 gives 7,000 ms and 3,600 gives 20,000 ms.
    const auto longest = static_cast<std::uint64_t>(kLongestPause.count() / 1000);
    return milliseconds(std::min(*retry_after, longest) * 1000);
  }
  const auto since_epoch = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  // A clock before 1970 gives no jitter, because the remainder of a negative number would be
  // negative and shorten the pause.
  const auto jitter = since_epoch < 0 ? 0 : (since_epoch % 1000) % 250;
  // Retry 1 starts from 1,200 ms, retry 2 from 2,400 and retry 3 from 4,800; with the clock at 345
  // ms past the second, retry 1 waits 1,200 + 95 = 1,295 ms. The shift stops at 16 so that a large
  // retry number can't overflow.
  const auto base = 600LL << std::min<std::uint32_t>(retry, 16);
  return std::min(milliseconds(base + jitter), kLongestPause);
}

error::Result<std::string> OpenAiClient::complete(std::string_view system, std::string_view user,
                                                  const nlohmann::json& schema, std::uint32_t max_tokens) const {
  if (auto refused = insecure_base(base_url)) return error::fail(std::move(*refused));
  // Rewritten once and shared by the attempts, since only the token limit changes between them.
  const auto strict = strict_schema(schema);
  std::uint32_t headroom = kFirstHeadroom;
  for (std::uint32_t retries = 0;;) {
    // For max_tokens 4,000 the first request allows 29,000 output tokens; after one truncated
    // answer the next allows 54,000, then 104,000.
    auto result = attempt(*this, system, user, strict, saturating_add(max_tokens, headroom));
    if (result) return result;
    const auto& e = result.error();
    // A cancel ends the call at once; it is never worth another attempt.
    if (e.kind != error::ErrorKind::OpenAi || !error::is_transient(e.llm.kind) ||
        e.llm.kind == LlmFailureKind::Cancelled) {
      return result;
    }
    // Once the retries are used up the caller gets the last failure, not the first.
    if (++retries > kMaxRetries) return result;
    if (e.llm.kind == LlmFailureKind::Truncated) headroom = saturating_add(headroom, headroom);
    // The count was raised just before, so the first pause is computed for retry 1. A cancel
    // during the pause replaces the failure that caused it.
    if (!wait_out(sleep, backoff_delay(retries, e.retry_after, std::chrono::system_clock::now()))) {
      return error::fail(error::openai({LlmFailureKind::Cancelled, 0, {}}, "cancelled during backoff"));
    }
  }
}

llm::LlmBackend backend(OpenAiClient client) { return std::make_shared<CloudBackend>(std::move(client)); }

// A success of either request accepts the key. Only a 401 from the model list leads to the second
// request; other statuses, and a first request without an answer, are reported directly.
error::Result<void> test_key(std::string_view api_key) {
  const auto base = base_url();
  if (auto refused = insecure_base(base)) return error::fail(std::move(*refused));
  const http::Agent agent(http::Timeouts{kKeyTestDeadline, kKeyTestDeadline, kKeyTestDeadline});
  const http::StopTest stop = shutting_down;

  auto models = http::send(agent, keyed_request("GET", base + "/models", api_key), stop);
  if (!models) return error::fail(map_call_error(models.error()));
  if (models->status() < 300) return {};
  auto first = status_failure(*models, stop);
  if (models->status() != 401) return error::fail(std::move(first));

  // A key may lack the right to list models and still generate: ask for a tiny answer.
  auto ping = keyed_request("POST", base + "/responses", api_key);
  ping.headers.emplace_back("Content-Type", "application/json");
  ping.body = json_text({{"input", "ping"},
                         {"max_output_tokens", 16},
                         {"model", "gpt-5.6-luna"},
                         {"reasoning", {{"effort", "none"}}},
                         {"store", false}});
  auto generated = http::send(agent, std::move(ping), stop);
  if (generated && generated->status() < 300) return {};
  // A missing answer and an error status take different overloads of map_call_error, directly or
  // through status_failure, but both yield a kind that can be compared below.
  auto second = generated ? status_failure(*generated, stop) : map_call_error(generated.error());
  // The second request's passing trouble is not the key's fault.
  return error::fail(error::is_transient(second.llm.kind) ? std::move(first) : std::move(second));
}

// Sends no key, so the address needs no insecure_base test, and a 401 still counts as reachable.
// Failures of transport, a shutdown among them, give false.
bool is_reachable() {
  const http::Agent agent(http::Timeouts{kProbeDeadline, kProbeDeadline, kProbeDeadline});
  http::Request request;
  request.url = base_url() + "/models";
  return http::send(agent, std::move(request), shutting_down).has_value();
}

}  // namespace clients::openai
