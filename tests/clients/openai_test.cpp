/*
 * Checks the OpenAI client from its pure parts up to whole calls. The first tests feed error
 * bodies, headers, schemas and stream lines straight to the functions that interpret them, and
 * compare exact results. The client tests then run complete() against a loopback server that plays
 * scripted replies, and judge it by the requests received and the pauses recorded, so backoff
 * costs no real time. The last tests cover the key test and the probe, which take their address
 * from an environment variable that has to be set before the call.
 */
#include "clients/openai.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "config/cancel.hpp"
#include "servers/llm_server.hpp"
#include "support/model_stream.hpp"

namespace {

using error::LlmFailureKind;
using std::chrono::milliseconds;
using test_servers::Reply;
using test_support::CancelSlot;
using test_support::lines_of;

// Builds the error a test expects, so that whole errors can be compared: kind, HTTP status, text
// and retry delay. The status stays 0 unless given, because in these tests it is kept in the
// failure just for the Http kind; for other kinds it shows up in the text at most.
error::AppError kind_of(LlmFailureKind kind, std::string detail, std::optional<std::uint64_t> delay = {},
                        std::uint16_t status = 0) {
  return error::openai({kind, status, {}}, std::move(detail), delay);
}

// The three outputs of one stream read. `result` is true when an end marker was reached, false
// when the lines ran out first, and an error when reading itself failed; `answer` holds the text
// gathered so far, and `slot` a failure that the stream reported about itself.
struct Read {
  error::Result<bool> result;
  std::string answer;
  std::optional<error::AppError> slot;
};

Read read(std::vector<std::string> lines, bool error_at_end = false) {
  Read out{false, {}, {}};
  out.result = clients::openai::read_responses_stream(lines_of(std::move(lines), error_at_end), out.answer, out.slot);
  return out;
}

// A client against a test server, whose pauses are recorded instead of slept.
struct CloudFixture {
  // Declared before the client, so it is destroyed after it and the address stays served for as
  // long as the client exists.
  test_servers::LlmServer server;
  clients::openai::OpenAiClient client;
  std::shared_ptr<std::vector<milliseconds>> pauses = std::make_shared<std::vector<milliseconds>>();

  explicit CloudFixture(test_servers::Script script) : server(std::move(script)) {
    client = clients::openai::OpenAiClient::create("sk-test-1234", "gpt-5.6-luna", "none");
    client.base_url = server.base_url() + "/v1";
    // The lambda holds its own share of the vector, under the same name as the member, so
    // recording does not depend on the fixture's address.
    client.sleep = [pauses = pauses](milliseconds slice) { pauses->push_back(slice); };
  }

  error::Result<std::string> complete(std::uint32_t max_tokens = 100) {
    return client.complete("sys", "user", nlohmann::json{{"type", "object"}}, max_tokens);
  }
  // One backoff arrives as many short slices, so tests compare the sum and not the number of
  // calls.
  milliseconds paused() const {
    milliseconds total{0};
    for (auto p : *pauses) total += p;
    return total;
  }
};

// A list shorter than the number of requests is enough: the retry tests give a single reply and
// see it answer all four attempts.
test_servers::Script replies(std::vector<Reply> list) { return test_servers::Script{std::move(list), {}, {}}; }

}  // namespace

TEST(OpenAiErrors, BodiesAndStatusesMapToKinds) {
  const auto body = [](std::string code, std::string type, std::string message) {
    return nlohmann::json{{"error", {{"code", code}, {"type", type}, {"message", message}}}};
  };
  struct Case {
    nlohmann::json body;
    std::uint16_t status;
    error::AppError expected;
  };
  // The quota codes win over the status: insufficient_quota is Billing at 429 whether it stands in
  // `code` or in `type`, and the usage limit is Billing even at 400, which otherwise means
  // Rejected. In the second row the type decides the kind while the text still shows the code,
  // "other". Fields of the wrong JSON type, such as a numeric code, a null message or a string in
  // place of the error object, count as absent and must not throw.
  const Case cases[] = {
      {body("insufficient_quota", "", "m"), 429, kind_of(LlmFailureKind::Billing, "HTTP 429 insufficient_quota")},
      {body("other", "insufficient_quota", "m"), 429, kind_of(LlmFailureKind::Billing, "HTTP 429 other")},
      {body("organization_usage_limit_exceeded", "", "m"), 400,
       kind_of(LlmFailureKind::Billing, "HTTP 400 organization_usage_limit_exceeded")},
      {body("bad", "", "no such field"), 400, kind_of(LlmFailureKind::Rejected, "HTTP 400: no such field")},
      {body("bad", "", "x"), 422, kind_of(LlmFailureKind::Rejected, "HTTP 422: x")},
      {body("", "", "x"), 401, kind_of(LlmFailureKind::BadKey, "HTTP 401")},
      {body("", "", "x"), 403, kind_of(LlmFailureKind::Region, "HTTP 403")},
      {body("", "", "model gone"), 404, kind_of(LlmFailureKind::UnknownModel, "model gone")},
      {body("rate_limit_exceeded", "", "slow down"), 429, kind_of(LlmFailureKind::RateLimited, "HTTP 429 rate_limit_exceeded")},
      {nullptr, 503, kind_of(LlmFailureKind::ServerTrouble, "HTTP 503: ")},
      {body("", "", "pay"), 402, kind_of(LlmFailureKind::Http, "pay", {}, 402)},
      {nlohmann::json{{"error", "text, not an object"}}, 418, kind_of(LlmFailureKind::Http, "", {}, 418)},
      {nlohmann::json{{"error", {{"code", 5}, {"message", nullptr}}}}, 500, kind_of(LlmFailureKind::ServerTrouble, "HTTP 500: ")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clients::openai::failure_from_response(c.body, c.status), c.expected) << c.body << " " << c.status;
  }
  // The Http kind is the catch-all, so its display has to carry the number that no kind name
  // expresses.
  EXPECT_EQ(error::display(kind_of(LlmFailureKind::Http, "teapot", {}, 418)), "OpenAI Http(418): teapot");
}

TEST(OpenAiErrors, RetryAfterIsKeptOnlyForTransientKinds) {
  using clients::openai::map_call_error;
  const std::string rate = R"({"error":{"code":"rate_limit_exceeded"}})";
  EXPECT_EQ(map_call_error(429, "7", rate), kind_of(LlmFailureKind::RateLimited, "HTTP 429 rate_limit_exceeded", 7));
  // Spaces around the number and a leading plus sign are accepted, so " +7 " is read as 7.
  EXPECT_EQ(map_call_error(429, " +7 ", rate).retry_after, 7u);
  // A body that isn't JSON must not lose the header: the kind comes from the status and the delay
  // is still kept.
  EXPECT_EQ(map_call_error(503, "2", "<html>busy</html>"), kind_of(LlmFailureKind::ServerTrouble, "HTTP 503: ", 2));
  // The same 429 with a quota code is Billing, and waiting does not restore a quota, so the delay
  // is dropped. Rejected in the next check drops it for the same reason: the request would be just
  // as wrong later.
  EXPECT_EQ(map_call_error(429, "7", R"({"error":{"code":"insufficient_quota"}})").retry_after, std::nullopt);
  EXPECT_EQ(map_call_error(400, "7", "{}").retry_after, std::nullopt);
  EXPECT_EQ(map_call_error(429, std::nullopt, rate).retry_after, std::nullopt);

  // Whole seconds in digits are the one accepted form, so the date form of the header is refused,
  // as are fractions, units, negatives and a lone sign. 18446744073709551616 is 2 to the power 64,
  // one more than 64 bits can hold, and must be refused instead of wrapping to 0.
  for (const auto* bad : {"Wed, 21 Oct 2015 07:28:00 GMT", "1.5", "-3", "", "  ", "18446744073709551616", "+", "7s"}) {
    EXPECT_EQ(clients::openai::parse_retry_after(bad), std::nullopt) << bad;
  }
  // The largest 64-bit value still parses; the cap on the wait is applied later, by backoff_delay.
  EXPECT_EQ(clients::openai::parse_retry_after("18446744073709551615"), 18446744073709551615ull);
  // The transport's own text is left out of the error, so the result compares equal whatever the
  // failed connection said.
  EXPECT_EQ(clients::openai::map_call_error(clients::http::TransportFailure{"Connection refused", false}),
            kind_of(LlmFailureKind::Unreachable, ""));
}

TEST(OpenAiErrors, BaseAddressOverride) {
  using clients::openai::base_url_from;
  EXPECT_EQ(base_url_from(std::nullopt), "https://api.openai.com/v1");
  // Outer spaces go first and then all trailing slashes, so that joining "/responses" to the
  // result gives a single slash.
  EXPECT_EQ(base_url_from("  http://127.0.0.1:9/v1// "), "http://127.0.0.1:9/v1");
  // Trimming leaves nothing of " // ", and an address that ends up empty falls back to the default
  // just like an unset one.
  EXPECT_EQ(base_url_from(" // "), "https://api.openai.com/v1");
  EXPECT_EQ(base_url_from(""), "https://api.openai.com/v1");
}

TEST(OpenAiSchema, StrictRewriteGolden) {
  // Strict mode wants each property listed as required, so an optional one is made nullable
  // instead. "a" was required and keeps its type, while "b" becomes integer or null. "c" already
  // allows null and gets no second one. The entries 7 and "ghost" in `required` name no property
  // and disappear. The properties called "default" and "items" are there to show that names under
  // `properties` are not mistaken for the keywords of the same spelling.
  const auto schema = nlohmann::json::parse(R"({
    "type": "object",
    "required": ["a", 7, "ghost"],
    "properties": {
      "a": {"type": "string", "maxLength": 20, "minLength": 1},
      "b": {"type": ["integer"], "minimum": 0, "default": 3},
      "c": {"type": "null"},
      "default": {"type": "number", "enum": [1, 2]},
      "items": {"type": "array", "items": {"type": "object", "properties": {"x": {"type": "string"}},
                                          "if": {}, "then": {}, "else": {}, "not": {}}},
      "nested": {"type": "object", "additionalProperties": true,
                 "properties": {"deep": {"type": ["string", "null"]}}},
      "plain": {"type": "object", "allOf": [], "dependentSchemas": {}, "dependentRequired": {}},
      "untyped": {"pattern": "^a"},
      "odd": true
    }
  })");
  // nlohmann::json sorts object keys, which makes comparing the dumped text dependable. Limits
  // such as `minimum` and `pattern` stay, while lengths, defaults and the combining keywords go.
  // "nested" keeps the additionalProperties it set itself; "plain" has no properties, so it gets
  // neither that key nor `required`. "untyped" has no type to widen, and the bare `true` of "odd"
  // passes unchanged.
  const auto golden =
      R"({"additionalProperties":false,"properties":{)"
      R"("a":{"type":"string"},)"
      R"("b":{"minimum":0,"type":["integer","null"]},)"
      R"("c":{"type":"null"},)"
      R"("default":{"enum":[1,2],"type":["number","null"]},)"
      R"("items":{"items":{"additionalProperties":false,"properties":{"x":{"type":["string","null"]}},"required":["x"],"type":"object"},"type":["array","null"]},)"
      R"("nested":{"additionalProperties":true,"properties":{"deep":{"type":["string","null"]}},"required":["deep"],"type":["object","null"]},)"
      R"("odd":true,)"
      R"("plain":{"type":["object","null"]},)"
      R"("untyped":{"pattern":"^a"}},)"
      R"("required":["a","b","c","default","items","nested","odd","plain","untyped"],"type":"object"})";
  EXPECT_EQ(clients::openai::strict_schema(schema).dump(), golden);
  // The input is left as it was.
  EXPECT_TRUE(schema["properties"]["a"].contains("maxLength"));

  // Items that aren't strings are skipped without failing the rest, and a value that isn't an
  // array gives an empty list.
  EXPECT_EQ(clients::openai::collect_string_items(nlohmann::json::parse(R"(["a", 1, null, "b", {}])")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(clients::openai::collect_string_items(nlohmann::json::parse(R"([1, 2])")).empty());
  EXPECT_TRUE(clients::openai::collect_string_items(nlohmann::json::object()).empty());
}

TEST(OpenAiStream, DeltasCompleteAndEndMarkers) {
  // Each data line uses up the event named before it. "Hel" and "lo" join to "Hello", with or
  // without the space after the colon and despite the carriage return. The numeric delta adds
  // nothing but still uses up its event, so the line after it has none and is ignored. The
  // completed event ends the read, so the last delta is never added.
  auto done = read({"event: response.output_text.delta", R"(data: {"delta":"Hel"})", "",
                    "event:response.output_text.delta\r", R"(data:{"delta":"lo"})", "event: response.output_text.delta",
                    R"(data: {"delta":7})", R"(data: {"delta":" ignored: no event"})",
                    "event:  response.completed  ", R"(data: {})", "event: response.output_text.delta",
                    R"(data: {"delta":"after the end"})"});
  ASSERT_TRUE(done.result.has_value());
  EXPECT_TRUE(*done.result);
  EXPECT_EQ(done.answer, "Hello");
  EXPECT_FALSE(done.slot);

  // The [DONE] marker ends a stream without any event line before it; comment and id lines are
  // passed over.
  auto marker = read({": comment", "id: 4", "data: [DONE]"});
  EXPECT_TRUE(*marker.result);

  // A broken data line keeps the event for the next one.
  auto broken = read({"event: response.completed", "data: {broken", R"(data: {"ok":1})"});
  EXPECT_TRUE(*broken.result);

  // Running out of lines is not a read error: the result is false and the partial text is kept,
  // which lets the caller tell a cut answer from a finished one.
  auto ended = read({"event: response.output_text.delta", R"(data: {"delta":"part"})"});
  EXPECT_FALSE(*ended.result);
  EXPECT_EQ(ended.answer, "part");

  // A line with no field name known to the reader is skipped, so a plain JSON body looks like a
  // stream that never finished.
  auto plain_json = read({R"({"output":"not a stream"})"});
  EXPECT_FALSE(*plain_json.result);
}

TEST(OpenAiStream, TerminalEventsFillTheSlot) {
  struct Case {
    std::string event;
    std::string data;
    error::AppError expected;
  };
  // A missing or null detail gets a fallback text, but a detail that is present and empty stays
  // empty. An incomplete response is Truncated just for the reason max_output_tokens, the one case
  // that asking for more tokens can cure. An `error` event has no HTTP status of its own and is
  // classified as if it came with 500, so a quota code still gives Billing and the rest gives
  // ServerTrouble.
  const Case cases[] = {
      {"response.failed", R"({"response":{"error":{"message":"boom"}}})", kind_of(LlmFailureKind::Failed, "boom")},
      {"response.failed", R"({"response":{}})", kind_of(LlmFailureKind::Failed, "no detail given")},
      {"response.failed", R"({"response":{"error":{"message":""}}})", kind_of(LlmFailureKind::Failed, "")},
      {"response.incomplete", R"({"response":{"incomplete_details":{"reason":"max_output_tokens"}}})",
       kind_of(LlmFailureKind::Truncated, "max_output_tokens")},
      {"response.incomplete", R"({"response":{"incomplete_details":{"reason":"content_filter"}}})",
       kind_of(LlmFailureKind::Incomplete, "content_filter")},
      {"response.incomplete", R"({"response":{}})", kind_of(LlmFailureKind::Incomplete, "unknown")},
      {"response.refusal.done", R"({"refusal":"no thanks"})", kind_of(LlmFailureKind::Refused, "no thanks")},
      {"response.refusal.done", R"({"refusal":null})", kind_of(LlmFailureKind::Refused, "no reason given")},
      {"error", R"({"error":{"code":"insufficient_quota"}})", kind_of(LlmFailureKind::Billing, "HTTP 500 insufficient_quota")},
      {"error", R"({"error":{"code":"server_error","message":"oops"}})", kind_of(LlmFailureKind::ServerTrouble, "HTTP 500: oops")},
      {"error", R"({"type":"error"})", kind_of(LlmFailureKind::ServerTrouble, "HTTP 500: ")},
  };
  for (const auto& c : cases) {
    // A completed event follows each failure, to show that it does not clear or replace what the
    // slot holds. The read itself still counts as ended, so the caller has to look at the slot
    // before it trusts the answer.
    auto r = read({"event: " + c.event, "data: " + c.data, "event: response.completed", "data: {}"});
    ASSERT_TRUE(r.result.has_value()) << c.event;
    EXPECT_TRUE(*r.result) << c.event;
    ASSERT_TRUE(r.slot) << c.event << c.data;
    EXPECT_EQ(*r.slot, c.expected) << c.event << c.data;
  }
}

TEST(OpenAiStream, ReadErrorsBadTextAndCancel) {
  auto reset = read({"event: response.output_text.delta"}, true);
  ASSERT_FALSE(reset.result);
  EXPECT_EQ(reset.result.error(), kind_of(LlmFailureKind::StreamEnded, "reading the response stream: connection reset"));

  // A lone 0xE9 byte is Latin-1 and not valid UTF-8. It is reported as a broken stream, so such
  // bytes never reach the JSON parser or the answer.
  auto latin1 = read({"data: caf\xe9"});
  ASSERT_FALSE(latin1.result);
  EXPECT_EQ(latin1.result.error().llm.kind, LlmFailureKind::StreamEnded);

  // Created only now, so the reads above ran with nothing cancelled.
  CancelSlot slot("openai-stream-cancel");
  slot.cancel();
  auto cancelled = read({"event: response.output_text.delta", R"(data: {"delta":"x"})"});
  ASSERT_FALSE(cancelled.result);
  EXPECT_EQ(cancelled.result.error(), kind_of(LlmFailureKind::Cancelled, "cancelled"));
  // The cancel is noticed before the first delta is added, so no text is left behind.
  EXPECT_EQ(cancelled.answer, "");
}

TEST(OpenAiBackoff, DelaysJitterAndCap) {
  using clients::openai::backoff_delay;
  const auto at = [](long long ms) { return std::chrono::system_clock::time_point(milliseconds(ms)); };
  // Without a server delay the wait is 1200 ms doubled per attempt, plus the clock's milliseconds
  // modulo 250 as jitter. Attempt 2 at 1,000,249 ms gives 2400 + 249; attempt 3 at 1,000,500 ms
  // gives 4800 + 0, as 500 divides evenly.
  EXPECT_EQ(backoff_delay(1, std::nullopt, at(1'000'000)), milliseconds(1200));
  EXPECT_EQ(backoff_delay(2, std::nullopt, at(1'000'249)), milliseconds(2400 + 249));
  EXPECT_EQ(backoff_delay(3, std::nullopt, at(1'000'999)), milliseconds(4800 + 249));
  EXPECT_EQ(backoff_delay(3, std::nullopt, at(1'000'500)), milliseconds(4800));
  // A clock before the epoch adds no jitter; a negative remainder would otherwise shorten the
  // wait.
  EXPECT_EQ(backoff_delay(3, std::nullopt, at(-5)), milliseconds(4800));
  // Attempt 6 would be 1200 times 32, or 38,400 ms, and is cut to the 20 second cap.
  EXPECT_EQ(backoff_delay(6, std::nullopt, at(0)), milliseconds(20'000));
  // A delay named by the server replaces the doubling and gets no jitter, though this clock would
  // have added 123 ms. The cap still holds for it, and 0 means no wait at all, not a missing
  // value.
  EXPECT_EQ(backoff_delay(1, 3, at(1'000'123)), milliseconds(3000));
  EXPECT_EQ(backoff_delay(1, 120, at(0)), milliseconds(20'000));
  EXPECT_EQ(backoff_delay(1, 0, at(0)), milliseconds(0));
}

TEST(OpenAiClient, StreamsTheAnswerWithASortedBody) {
  CloudFixture f(replies({test_servers::responses_answer("  {\"clips\":[]}\n", 3)}));
  f.client.prompt_cache_key = "detect:job-1";
  auto answer = f.client.complete("system text", "user text",
                                  nlohmann::json{{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}}, 900);
  ASSERT_TRUE(answer.has_value()) << error::display(answer.error());
  // The spaces and the newline around the streamed text are trimmed.
  EXPECT_EQ(*answer, "{\"clips\":[]}");
  const auto received = f.server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/v1/responses");
  EXPECT_EQ(received[0].headers.at("authorization"), "Bearer sk-test-1234");
  EXPECT_EQ(received[0].headers.at("content-type"), "application/json");
  // The whole body is compared as text, so a field added, lost or renamed shows up here. The token
  // limit is the caller's 900 plus 25,000 of headroom. The schema went through the strict rewrite:
  // "n" was optional, and is now required and nullable.
  EXPECT_EQ(received[0].body,
            R"({"input":"user text","instructions":"system text","max_output_tokens":25900,"model":"gpt-5.6-luna",)"
            R"("prompt_cache_key":"detect:job-1","reasoning":{"effort":"none"},"store":false,"stream":true,)"
            R"("text":{"format":{"name":"brolvek_result","schema":{"additionalProperties":false,)"
            R"("properties":{"n":{"type":["integer","null"]}},"required":["n"],"type":"object"},)"
            R"("strict":true,"type":"json_schema"}}})");

  // Without a cache key the field is left out entirely and not sent as null.
  f.client.prompt_cache_key.reset();
  ASSERT_TRUE(f.complete().has_value());
  EXPECT_FALSE(f.server.received().back().json().contains("prompt_cache_key"));
}

TEST(OpenAiClient, EveryFailureKindFromTheServer) {
  using test_servers::event_lines;
  struct Case {
    const char* name;
    Reply reply;
    LlmFailureKind kind;
    std::size_t attempts;
  };
  // Taking off the last chunk removes the end of the stream, and `drop` then closes the
  // connection, so the client has text but no end marker.
  Reply dropped = test_servers::responses_answer("partial", 2);
  dropped.chunks.pop_back();
  dropped.drop = true;
  Reply plain;
  plain.body = R"({"output":"not streamed"})";
  // The attempts column is the retry rule: ServerTrouble and StreamEnded are asked four times,
  // while kinds that would fail the same way again are asked once. The top-level error event shows
  // that a failure told inside a stream with a good status is retried like a real 503. In the
  // malformed case the completed event never gets a data line that parses, so it does not count as
  // the end.
  const Case cases[] = {
      {"bad request", test_servers::error_reply(400, {{"error", {{"message", "bad"}}}}), LlmFailureKind::Rejected, 1},
      {"bad key", test_servers::error_reply(401, {}), LlmFailureKind::BadKey, 1},
      {"billing", test_servers::error_reply(429, {{"error", {{"code", "insufficient_quota"}}}}), LlmFailureKind::Billing, 1},
      {"server", test_servers::error_reply(503, "<html>down</html>"), LlmFailureKind::ServerTrouble, 4},
      {"refusal", event_lines({"event: response.refusal.done", R"(data: {"refusal":"no"})"}), LlmFailureKind::Refused, 1},
      {"incomplete", event_lines({"event: response.incomplete", R"(data: {"response":{}})"}), LlmFailureKind::Incomplete, 1},
      {"failed", event_lines({"event: response.failed", R"(data: {})"}), LlmFailureKind::Failed, 1},
      {"top-level error", event_lines({"event: error", R"(data: {"error":{"message":"x"}})"}), LlmFailureKind::ServerTrouble, 4},
      {"malformed lines then early end", event_lines({"event: response.completed", "data: {nope", "garbage"}),
       LlmFailureKind::StreamEnded, 4},
      {"dropped connection", dropped, LlmFailureKind::StreamEnded, 4},
      {"plain JSON", plain, LlmFailureKind::StreamEnded, 4},
  };
  for (const auto& c : cases) {
    // A new fixture per case keeps the request count from carrying over.
    CloudFixture f(replies({c.reply}));
    auto answer = f.complete();
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error().llm.kind, c.kind) << c.name << ": " << error::display(answer.error());
    EXPECT_EQ(f.server.received().size(), c.attempts) << c.name;
  }
}

TEST(OpenAiClient, RetriesBackOffAndGiveUpAfterFourAttempts) {
  CloudFixture f(replies({test_servers::error_reply(503, {})}));
  auto answer = f.complete();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kind_of(LlmFailureKind::ServerTrouble, "HTTP 503: "));
  EXPECT_EQ(f.server.received().size(), 4u);
  // 1.2 + 2.4 + 4.8 s, each with less than 250 ms of jitter, in slices of at most 200 ms.
  EXPECT_GE(f.paused(), milliseconds(8400));
  // Four attempts have three pauses between them, which puts the limit at 9150 ms. The test uses a
  // range because the jitter comes from the real clock.
  EXPECT_LT(f.paused(), milliseconds(8400 + 3 * 250));
  // Short slices matter because a cancel can be noticed between two of them and need not wait out
  // the whole pause.
  for (auto slice : *f.pauses) EXPECT_LE(slice, milliseconds(200));

  // A failure that a later attempt makes good leaves no trace in the result.
  CloudFixture recovered(replies({test_servers::error_reply(500, {}), test_servers::responses_answer("ok")}));
  EXPECT_EQ(recovered.complete().value_or("failed"), "ok");
}

TEST(OpenAiClient, RetryAfterIsHonouredExactlyAndCapped) {
  const auto limited = [](std::string seconds) {
    return test_servers::error_reply(429, {{"error", {{"code", "rate_limit_exceeded"}}}}, {{"Retry-After", seconds}});
  };
  struct Case {
    std::string header;
    milliseconds pause;
  };
  // Equality is possible here, unlike in the backoff test, since a delay from the header carries
  // no jitter.
  for (const auto& c : {Case{"3", milliseconds(3000)}, Case{"120", milliseconds(20'000)}, Case{"0", milliseconds(0)}}) {
    CloudFixture f(replies({limited(c.header), test_servers::responses_answer("fine")}));
    EXPECT_EQ(f.complete().value_or("failed"), "fine") << c.header;
    EXPECT_EQ(f.paused(), c.pause) << c.header;
  }
}

TEST(OpenAiClient, TruncatedAnswersAskForMoreTokens) {
  CloudFixture f(replies({test_servers::event_lines(
      {"event: response.incomplete", R"(data: {"response":{"incomplete_details":{"reason":"max_output_tokens"}}})"})}));
  auto answer = f.complete(1000);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kind_of(LlmFailureKind::Truncated, "max_output_tokens"));
  std::vector<std::uint32_t> limits;
  for (const auto& request : f.server.received()) limits.push_back(request.json()["max_output_tokens"].get<std::uint32_t>());
  // The caller's 1000 stays fixed while the headroom doubles per attempt: 25,000, 50,000, 100,000
  // and 200,000. Repeating the same limit would just cut the answer at the same place.
  EXPECT_EQ(limits, (std::vector<std::uint32_t>{26'000, 51'000, 101'000, 201'000}));
}

TEST(OpenAiClient, CancelDuringBackoffEndsTheCall) {
  CloudFixture f(replies({test_servers::error_reply(503, {})}));
  CancelSlot slot("openai-backoff-cancel");
  // Replaces the recording sleep, so the cancel lands in the first slice of the first pause. The
  // client must check for it after the slice, and a second request would show that it did not.
  f.client.sleep = [&](milliseconds) { slot.cancel(); };
  auto answer = f.complete();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kind_of(LlmFailureKind::Cancelled, "cancelled during backoff"));
  EXPECT_EQ(f.server.received().size(), 1u);
}

TEST(OpenAiClient, CancelMidStreamReturnsPromptlyWithoutRetrying) {
  // The reply sends some text and then goes silent with the connection open, so the client is
  // blocked waiting for data when the cancel comes.
  Reply stalled = test_servers::responses_answer("some words", 2);
  stalled.chunks.pop_back();
  stalled.stall = true;
  CloudFixture f(replies({stalled}));
  CancelSlot slot("openai-stream-stall");
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(300));
    // Written before the cancel and read after the join, so the two threads never touch it at the
    // same time.
    cancelled_at = std::chrono::steady_clock::now();
    slot.cancel();
  });
  auto answer = f.complete();
  // Taken before the join, which keeps the time for ending the thread out of the measurement. The
  // join must also come before the first ASSERT: returning early with a joinable thread would end
  // the whole test program.
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kind_of(LlmFailureKind::Cancelled, "cancelled"));
  EXPECT_LT(returned_at - cancelled_at, milliseconds(200));
  EXPECT_EQ(f.server.received().size(), 1u);
  EXPECT_TRUE(f.pauses->empty());
}

TEST(OpenAiClient, KeyGoesOnlyOverHttpsOrToThisComputer) {
  CloudFixture f(replies({test_servers::responses_answer("x")}));
  // Plain HTTP to a host other than this computer. The address is judged before anything is sent,
  // so the name is not meant to be resolved.
  f.client.base_url = "http://example.invalid/v1";
  auto refused = f.complete();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().llm.kind, LlmFailureKind::Unreachable);
  EXPECT_NE(refused.error().text.find("the key was not sent"), std::string::npos);
  // Unreachable normally leads to retries, as the test without a server shows. Here no pause may
  // occur, since another attempt would meet the same address.
  EXPECT_TRUE(f.pauses->empty());
  EXPECT_TRUE(f.server.received().empty());
  // The user is told what to change, not to check the connection.
  const auto told = error::classify(refused.error());
  EXPECT_EQ(told.msg.key, "error.openai.insecureAddress");
  EXPECT_NE(i18n::translate(told.msg, i18n::Locale::En).find("https://"), std::string::npos);

  EXPECT_TRUE(clients::http::may_carry_secret("https://api.openai.com/v1"));
  EXPECT_TRUE(clients::http::may_carry_secret("http://localhost:8080/v1"));
  EXPECT_TRUE(clients::http::may_carry_secret("http://[::1]:8080"));
  // A private network address is still another computer, so plain HTTP is refused there too. For
  // the ftp address the scheme alone is enough, even on loopback.
  EXPECT_FALSE(clients::http::may_carry_secret("http://10.0.0.2/v1"));
  EXPECT_FALSE(clients::http::may_carry_secret("ftp://127.0.0.1/"));
}

TEST(OpenAiClient, RedirectsStayOnTheirHost) {
  // Another host (the same server under another name) or another port: the
  // transcript in the body must not follow the redirect there.
  test_servers::LlmServer target(replies({test_servers::responses_answer("moved")}));
  for (const auto& elsewhere : {"http://localhost:" + std::to_string(target.port()) + "/v1/responses",
                                target.base_url() + "/v1/responses"}) {
    // 307 and 308 tell a client to repeat the same method and body at the new address, so
    // following them would carry the whole request along.
    for (const int status : {307, 308}) {
      CloudFixture f(replies({test_servers::error_reply(status, {}, {{"Location", elsewhere}})}));
      auto refused = f.complete();
      ASSERT_FALSE(refused.has_value()) << elsewhere;
      // The refusal keeps the redirect's own status under the Http kind, which is not retried, so
      // one request is all the first server sees.
      EXPECT_EQ(refused.error().llm, (error::LlmFailure{LlmFailureKind::Http, static_cast<std::uint16_t>(status), {}}));
      EXPECT_EQ(refused.error().text, "refused a redirect to another host: " + elsewhere);
      EXPECT_EQ(f.server.received().size(), 1u);
    }
  }
  // Checked after all four combinations, so a single stray request from any of them is caught.
  EXPECT_TRUE(target.received().empty());

  // The same host and port: followed, with the key and the body.
  CloudFixture here(replies({test_servers::error_reply(307, {}, {{"Location", "/v2/responses"}}),
                             test_servers::responses_answer("moved")}));
  EXPECT_EQ(here.complete().value_or("failed"), "moved");
  const auto sent = here.server.received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].path, "/v2/responses");
  EXPECT_EQ(sent[1].headers.at("authorization"), "Bearer sk-test-1234");
  // The second request has to be a full repeat: same text, same key, with just the path changed.
  EXPECT_EQ(sent[1].body, sent[0].body);
}

TEST(OpenAiClient, AStreamIsReadUpToItsBoundAndNoFurther) {
  // One event is 1054 bytes, of which 1000 are answer text. About 3,000,000 bytes of events
  // therefore carry roughly 2.8 million characters, which clears the 2.5 million asked for below.
  const std::string delta =
      "event: response.output_text.delta\ndata: {\"delta\":\"" + std::string(1000, 'x') + "\"}\n\n";
  const std::string done = "event: response.completed\ndata: {}\n\n";
  // A long answer inside the bound is whole.
  CloudFixture within(replies({test_servers::repeated_events(delta, 3'000'000, done)}));
  const auto whole = within.complete();
  ASSERT_TRUE(whole.has_value()) << whole.error().text;
  EXPECT_GT(whole->size(), 2'500'000u);

  // Past the bound the call fails at once and is not asked again.
  CloudFixture endless(replies({test_servers::repeated_events(delta, 6'000'000, done)}));
  const auto cut = endless.complete();
  ASSERT_FALSE(cut.has_value());
  // 4,194,304 is 4 times 1024 times 1024. Failed is a kind that isn't retried, so an oversized
  // answer is downloaded once and not four times.
  EXPECT_EQ(cut.error(), kind_of(LlmFailureKind::Failed, "the answer passed 4194304 bytes; reading stopped"));
  EXPECT_EQ(endless.server.received().size(), 1u);
}

TEST(OpenAiClient, NoServerIsUnreachable) {
  std::string closed;
  {
    // The server lives just long enough to be given a port; leaving the block closes it, so
    // connections to the saved address are refused.
    test_servers::LlmServer gone(replies({}));
    closed = gone.base_url();
  }
  CloudFixture f(replies({}));
  f.client.base_url = closed;
  auto answer = f.complete();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kind_of(LlmFailureKind::Unreachable, ""));
  // A refused connection may be a passing fault, so this kind of Unreachable does go through the
  // backoff.
  EXPECT_FALSE(f.pauses->empty());
}

// The key test and the probe read the base address from the environment.
class OpenAiChecks : public ::testing::Test {
 protected:
  // Must run before the call under test. The slash at the end is deliberate: the paths checked
  // below have no double slash, so it was trimmed on the way in.
  void use(const test_servers::LlmServer& server) {
    ::setenv("BROLVEK_OPENAI_BASE_URL", (server.base_url() + "/v1/").c_str(), 1);
  }
  // The variable belongs to the process, so leaving it set would point later tests at a port that
  // no longer answers.
  void TearDown() override { ::unsetenv("BROLVEK_OPENAI_BASE_URL"); }
};

TEST_F(OpenAiChecks, KeyTestAsksTheModelListThenATinyAnswer) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::optional<error::AppError> expected;
    std::size_t requests;
  };
  const Reply ok = test_servers::error_reply(200, {{"data", nlohmann::json::array()}});
  const auto status = [](int s, nlohmann::json body = {}) { return test_servers::error_reply(s, body); };
  // A 401 from the model list is not final; a small generation request decides. If that succeeds
  // the key is good, and a region or billing answer replaces the 401. A rate limit says nothing
  // about the key, so the first 401 stands. Any other failure of the list ends the test after one
  // request. The last text ends in a space because the body had a type but no code to print.
  const Case cases[] = {
      {"models listed", {ok}, std::nullopt, 1},
      {"401 then generated", {status(401), ok}, std::nullopt, 2},
      {"401 then 403", {status(401), status(403)}, kind_of(LlmFailureKind::Region, "HTTP 403"), 2},
      {"401 then rate limit", {status(401), status(429, {{"error", {{"code", "rate_limit_exceeded"}}}})},
       kind_of(LlmFailureKind::BadKey, "HTTP 401"), 2},
      {"401 then billing", {status(401), status(429, {{"error", {{"code", "insufficient_quota"}}}})},
       kind_of(LlmFailureKind::Billing, "HTTP 429 insufficient_quota"), 2},
      {"billing at once", {status(429, {{"error", {{"type", "insufficient_quota"}}}})},
       kind_of(LlmFailureKind::Billing, "HTTP 429 "), 1},
  };
  for (const auto& c : cases) {
    test_servers::LlmServer server(replies(c.replies));
    use(server);
    auto tested = clients::openai::test_key("sk-abc");
    if (c.expected) {
      ASSERT_FALSE(tested.has_value()) << c.name;
      EXPECT_EQ(tested.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(tested.has_value()) << c.name;
    }
    const auto received = server.received();
    ASSERT_EQ(received.size(), c.requests) << c.name;
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_EQ(received[0].path, "/v1/models");
    EXPECT_EQ(received[0].headers.at("authorization"), "Bearer sk-abc");
    if (c.requests == 2) {
      EXPECT_EQ(received[1].path, "/v1/responses");
      // A plain request without streaming or schema, limited to 16 tokens to keep the check cheap.
      EXPECT_EQ(received[1].body,
                R"({"input":"ping","max_output_tokens":16,"model":"gpt-5.6-luna","reasoning":{"effort":"none"},"store":false})");
    }
  }
}

TEST_F(OpenAiChecks, ProbeCountsAnyAnswer) {
  {
    test_servers::LlmServer server(replies({test_servers::error_reply(401, {})}));
    use(server);
    // Even a 401 proves that the service answers, and no key goes along, so the probe works before
    // the user has entered one.
    EXPECT_TRUE(clients::openai::is_reachable());
    EXPECT_FALSE(server.received()[0].headers.contains("authorization"));
  }
  // The server above is gone: nothing answers on its port.
  EXPECT_FALSE(clients::openai::is_reachable());
}
