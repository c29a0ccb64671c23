/*
 * Runs the support client against scripted local HTTP servers and checks both directions: the
 * request each operation puts on the wire, and the value or ApiError it makes of the reply. A test
 * hands a server's base URL to an operation, usually inside a Service with a token, then looks at
 * the result and at what `received()` recorded. Failures are compared by kind, by their raw
 * fields, or by the display text. Uploads take a full URL and no Service, so they have a suite of
 * their own, where failures are plain strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/support/client.hpp"
#include "servers/llm_server.hpp"

namespace {

using commands::support::ApiError;
using commands::support::Service;
using test_servers::Reply;

// Fields not set here keep the defaults of Reply, so a test that needs another one, such as
// `stall`, builds its own Reply.
Reply answer(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// Replies are used in the order of the requests: in the upload test the first request gets 200 and
// the second 403. A list of one can serve several requests, as the token test relies on for its
// two calls.
test_servers::Script always(std::vector<Reply> replies) { return {std::move(replies), {}, {}}; }

// Has neither messages nor an `unread` flag, yet get_ticket accepts it, so the reader must treat
// both as optional.
constexpr const char* kThread =
    R"({"ticket":{"id":"t1","kind":"bug","subject":"S","status":"open","created_at":"c","last_message_at":"l"}})";

// The record is pasted in as raw JSON, not quoted, so `data("[]")` gives `{"data":[]}`.
std::string data(const std::string& record) { return R"({"data":)" + record + "}"; }

// Answers each path with the record its operation reads.
Reply by_path(const test_servers::Received& request) {
  // Matches only the end of the target. An attachments target also contains `/messages/`, but ends
  // differently and so falls through to the next check.
  if (request.target.ends_with("/messages")) {
    return answer(200, data(R"({"id":"m2","author_kind":"user","body":"hi","created_at":"c"})"));
  }
  if (request.target.ends_with("/attachments") && request.method == "POST") {
    return answer(200, data(R"({"attachment_id":"a1","upload_url":"http://127.0.0.1:1/x"})"));
  }
  // Creating a ticket uses the same target with POST, so the method has to be tested too. Without
  // it, create_ticket would get a list where it expects a thread.
  if (request.target == "/support/tickets" && request.method == "GET") return answer(200, data("[]"));
  return answer(200, data(kThread));
}

// Wraps the failure first, so the text includes the prefix with which the expected texts in the
// table below begin.
std::string shown(const ApiError& failure) { return error::display(error::api(failure)); }

}  // namespace

TEST(SupportClient, EachOperationSendsItsMethodPathBodyAndBearer) {
  test_servers::Script script;
  script.respond = by_path;
  test_servers::LlmServer server(std::move(script));
  const Service service{server.base_url(), "tok-1"};

  ASSERT_TRUE(commands::support::list_tickets(service).has_value());
  // The quote, the accented letter, the trailing blank and the JSON inside a string show that
  // texts are escaped but otherwise left as they are. The diagnostics travel as a JSON string, not
  // as a nested object.
  ASSERT_TRUE(commands::support::create_ticket(service, "bug", "Su\"b", "B\u00e9 ody ", "{\"x\":1}").has_value());
  // Slash, question mark and blank would split or end the path if sent plainly; the id must stay
  // one segment.
  ASSERT_TRUE(commands::support::get_ticket(service, "a/b?c d").has_value());
  ASSERT_TRUE(commands::support::post_message(service, "t1", "hi").has_value());
  auto slot = commands::support::presign_attachment(service, "t1", "m/2", "image/png");
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->attachment_id, "a1");
  ASSERT_TRUE(commands::support::confirm_attachment(service, "t1", "a1").has_value());
  ASSERT_TRUE(commands::support::mark_read(service, "t1").has_value());

  struct Expected {
    const char* method;
    const char* target;
    const char* body;
  };
  // One row for each call above, in the same order, because rows and requests are paired by index.
  // A call added above needs its row at the same position.
  const std::vector<Expected> expected = {
      {"GET", "/support/tickets", ""},
      {"POST", "/support/tickets",
       "{\"body\":\"B\u00e9 ody \",\"diagnostics\":\"{\\\"x\\\":1}\",\"kind\":\"bug\",\"subject\":\"Su\\\"b\"}"},
      {"GET", "/support/tickets/a%2Fb%3Fc%20d", ""},
      {"POST", "/support/tickets/t1/messages", R"({"body":"hi"})"},
      {"POST", "/support/tickets/t1/messages/m%2F2/attachments", R"({"content_type":"image/png"})"},
      {"POST", "/support/tickets/t1/attachments/a1", ""},
      {"POST", "/support/tickets/t1/read", ""},
  };
  const auto received = server.received();
  // Stops the test on a mismatch, since the loop would otherwise index past the end of `received`.
  ASSERT_EQ(received.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].target);
    EXPECT_EQ(received[i].method, expected[i].method);
    EXPECT_EQ(received[i].target, expected[i].target);
    EXPECT_EQ(received[i].body, expected[i].body);
    EXPECT_EQ(received[i].headers.at("authorization"), "Bearer tok-1");
    EXPECT_FALSE(received[i].headers.contains("x-brolvek-install"));
    // The POSTs that confirm an attachment and mark a ticket read have no body, so they must not
    // claim a content type either.
    const bool has_body = std::string(expected[i].body).size() > 0;
    EXPECT_EQ(received[i].headers.contains("content-type"), has_body);
    if (has_body) {
      EXPECT_EQ(received[i].headers.at("content-type"), "application/json");
    }
  }
}

// An empty token and an absent one differ: the empty string still produces the header, while
// `nullopt` leaves it out.
TEST(SupportClient, TheTokenIsSentAsGivenEvenEmptyAndOnlyWhenThereIsOne) {
  test_servers::LlmServer server(always({answer(200, data("[]"))}));
  ASSERT_TRUE(commands::support::list_tickets({server.base_url(), ""}).has_value());
  ASSERT_TRUE(commands::support::list_tickets({server.base_url(), std::nullopt}).has_value());
  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  // The test server trims the header's value; the request itself carries "Bearer ".
  EXPECT_EQ(received[0].headers.at("authorization"), "Bearer");
  // Looks at the request object, where the trailing blank is still visible. The request is flagged
  // as carrying a secret even though the token has no characters.
  const auto request = commands::support::with_bearer({}, "");
  EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer "}}));
  EXPECT_TRUE(request.carries_secret);
  EXPECT_FALSE(received[1].headers.contains("authorization"));
}

// How an unreadable body is classed depends on the status: `{"error":{"message":null}}` is
// Unreachable with 200 but Unusable with 400, where the text names the status instead of the
// reader's message. In a readable envelope with 200, data wins over an error beside it; with a
// failure status, data is not accepted.
TEST(SupportClient, AnswersAreReadByStatusAndEnvelope) {
  using K = ApiError::Kind;
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    // The defaults let the successful rows stop after `ok`.
    K kind = K::Unreachable;
    std::string text = {};  // the display text, or its start for unreadable answers
  };
  // A std::string, because two string literals or pointers can't be joined with `+`.
  const std::string thread = kThread;
  // An error object alone is enough for a refusal: `{"error":{}}` is Rejected, with reason and
  // message read as empty. A message may be missing but not null. The message loses its
  // surrounding whitespace, while the reason keeps its own, as in `[ r ]`.
  const std::vector<Case> cases = {
      {"data beside an error", 200, R"({"error":{"message":"x"},"data":)" + thread + "}", true},
      {"unknown keys skipped", 200, R"({"meta":{"a":[1,{}]},"data":)" + thread + "}", true},
      {"error only", 200, R"({"error":{"reason":"closed","message":" \n Ticket is closed.\t\n"}})", false, K::Rejected,
       "Brolvek API error: the server rejected the request [closed]: Ticket is closed."},
      {"neither", 200, "{}", false, K::Unusable, "Brolvek API error: the server answered with neither data nor an error"},
      {"null data", 200, R"({"data":null})", false, K::Unusable,
       "Brolvek API error: the server answered with neither data nor an error"},
      {"empty body", 200, "", false, K::Unreachable,
       "Brolvek API error: couldn't reach the server: unreadable response: Failed to read JSON: "},
      {"not JSON", 200, "<html>ok</html>", false, K::Unreachable,
       "Brolvek API error: couldn't reach the server: unreadable response: Failed to read JSON: "},
      {"null message", 200, R"({"error":{"message":null}})", false, K::Unreachable,
       "Brolvek API error: couldn't reach the server: unreadable response: Failed to read JSON: invalid type: null"},
      {"error of the wrong shape beside data", 200, R"({"data":)" + thread + R"(,"error":"oops"})", false,
       K::Unreachable, "Brolvek API error: couldn't reach the server: unreadable response: Failed to read JSON: "},
      {"duplicate key", 200, R"({"data":)" + thread + R"(,"data":)" + thread + "}", false, K::Unreachable,
       "Brolvek API error: couldn't reach the server: unreadable response: Failed to read JSON: duplicate field `data`"},
      {"refusal keeps the reason's blanks", 400, R"({"error":{"reason":" r ","message":"Bad."}})", false, K::Rejected,
       "Brolvek API error: the server rejected the request [ r ]: Bad."},
      {"refusal without texts", 409, R"({"error":{}})", false, K::Rejected,
       "Brolvek API error: the server rejected the request []: "},
      {"failure without an error loses its status", 422, R"({"data":1})", false, K::Unusable,
       "Brolvek API error: the server answered with neither data nor an error"},
      {"HTML 500", 500, "<html><body>Internal Server Error</body></html>", false, K::Unusable,
       "Brolvek API error: the server answered 500 with an unreadable body"},
      {"empty 502", 502, "", false, K::Unusable, "Brolvek API error: the server answered 502 with an unreadable body"},
      {"null message with a failure status", 400, R"({"error":{"message":null}})", false, K::Unusable,
       "Brolvek API error: the server answered 400 with an unreadable body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_servers::LlmServer server(always({answer(c.status, c.body)}));
    auto result = commands::support::get_ticket({server.base_url(), "t"}, "t1");
    // `error()` may be read only when there is no value, hence the condition inside the failure
    // message.
    ASSERT_EQ(result.has_value(), c.ok) << (result ? "" : shown(result.error()));
    if (c.ok) {
      EXPECT_EQ(result->ticket.id, "t1");
      continue;
    }
    EXPECT_EQ(result.error().kind, c.kind);
    const auto text = shown(result.error());
    // These texts end with the JSON reader's own words, so only the start is compared. The length
    // check then makes sure that something follows it.
    if (c.kind == K::Unreachable) {
      EXPECT_TRUE(text.starts_with(c.text)) << text;
      EXPECT_GT(text.size(), c.text.size()) << "the reader's message is missing";
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(SupportClient, RefusalsCarryTheirDetails) {
  test_servers::LlmServer server(
      always({answer(403, R"({"error":{"reason":"quota","message":"Too many tickets!","details":{"limit":3}}})")}));
  auto result = commands::support::list_tickets({server.base_url(), "t"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().reason, "quota");
  EXPECT_EQ(result.error().message, "Too many tickets!");
  // Details are kept as JSON text, not as a parsed value.
  EXPECT_EQ(result.error().details_json, R"({"limit":3})");
}

// Valid JSON of the wrong shape counts as unreadable. The first ticket of the second case is
// complete, yet the one without `kind` fails the whole list, so no partial list is returned.
TEST(SupportClient, RecordShapesAreCheckedWhole) {
  struct Case {
    const char* name;
    std::string body;
    std::string needle;
  };
  const std::vector<Case> cases = {
      {"the list as an object", R"({"data":{"id":"t1"}})", "expected a sequence"},
      {"one bad ticket in the list",
       R"({"data":[{"id":"t1","kind":"k","subject":"s","status":"open","created_at":"c","last_message_at":"l"},)"
       R"({"id":"t2","subject":"s","created_at":"c","last_message_at":"l"}]})",
       "missing field `kind`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_servers::LlmServer server(always({answer(200, c.body)}));
    auto result = commands::support::list_tickets({server.base_url(), "t"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ApiError::Kind::Unreachable);
    EXPECT_NE(result.error().message.find(c.needle), std::string::npos) << result.error().message;
  }
  // A slot without its upload address is of no use, so the missing field must fail the call here
  // and not later at the upload.
  test_servers::LlmServer server(always({answer(200, R"({"data":{"attachment_id":"a1"}})")}));
  auto slot = commands::support::presign_attachment({server.base_url(), "t"}, "t1", "m1", "image/png");
  ASSERT_FALSE(slot.has_value());
  EXPECT_EQ(slot.error().kind, ApiError::Kind::Unreachable);
  EXPECT_NE(slot.error().message.find("missing field `upload_url`"), std::string::npos) << slot.error().message;
}

// These two operations judge a success by its status alone: bodies that get_ticket would reject
// pass here. A failure status still has its error read, which gives Rejected for the 404.
TEST(SupportClient, ConfirmAndMarkReadIgnoreTheBodyOfASuccess) {
  for (const char* body : {"", "not json", R"({"error":{"message":null}})"}) {
    SCOPED_TRACE(body);
    test_servers::LlmServer server(always({answer(200, body), answer(204, "")}));
    EXPECT_TRUE(commands::support::mark_read({server.base_url(), "t"}, "t1").has_value());
    EXPECT_TRUE(commands::support::confirm_attachment({server.base_url(), "t"}, "t1", "a1").has_value());
  }
  test_servers::LlmServer server(always({answer(404, R"({"error":{"reason":"gone","message":"No such ticket."}})")}));
  auto refused = commands::support::mark_read({server.base_url(), "t"}, "t1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ApiError::Kind::Rejected);
}

TEST(SupportClient, SilentAndClosedServicesAreUnreachable) {
  Reply stall;
  stall.stall = true;  // headers, then silence until the server stops
  test_servers::LlmServer silent(always({stall}));
  // The stalled reply ends only when the server stops, so the call has to give up by its own
  // limits, here 5,000 ms and 700 ms.
  const commands::support::ClientLimits short_limits{std::chrono::milliseconds(5'000), std::chrono::milliseconds(700)};
  auto slow = commands::support::list_tickets({silent.base_url(), "t"}, short_limits);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind, ApiError::Kind::Unreachable);
  EXPECT_TRUE(slow.error().message.starts_with("unreadable response: ")) << slow.error().message;

  // The address is copied out and the inner scope then destroys the server, so the call below
  // finds nobody listening.
  std::string closed;
  {
    test_servers::LlmServer gone(always({answer(200, "{}")}));
    closed = gone.base_url();
  }
  auto refused = commands::support::list_tickets({closed, "t"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ApiError::Kind::Unreachable);
  EXPECT_FALSE(refused.error().message.empty());
  // The prefix belongs to replies that began to arrive, as in the stalled case; a refused
  // connection has no response to read.
  EXPECT_FALSE(refused.error().message.starts_with("unreadable response"));
}

TEST(SupportClient, TheTokenNeverTravelsInClearToAnotherComputer) {
  // Plain http is accepted for the local test servers but not for this host, which lies in a range
  // reserved for documentation.
  auto refused = commands::support::list_tickets({"http://192.0.2.1", "secret-token"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ApiError::Kind::Unreachable);
}

TEST(SupportUpload, PutsTheBytesWithoutTheTokenAndNamesItsFailures) {
  test_servers::LlmServer storage(always({answer(200, ""), answer(403, "<Error>AccessDenied</Error>")}));
  // The length is given because the data holds a zero byte: a string made from the pointer alone
  // would stop after 8 of the 11 bytes.
  const std::string bytes("\x89PNG\r\n\x1A\n\0\1\2", 11);
  // The address is used as it stands: `%20` must not become `%2520`, and the query has to survive.
  ASSERT_TRUE(commands::support::upload_attachment(storage.base_url() + "/bucket/a%201?sig=x", "image/png", bytes));
  const auto put = storage.received().at(0);
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/bucket/a%201?sig=x");
  EXPECT_EQ(put.body, bytes);
  EXPECT_EQ(put.headers.at("content-type"), "image/png");
  EXPECT_FALSE(put.headers.contains("authorization"));

  auto refused = commands::support::upload_attachment(storage.base_url() + "/bucket/b", "image/png", bytes);
  ASSERT_FALSE(refused.has_value());
  // The status is named, but the body that storage sent is not passed on.
  EXPECT_EQ(refused.error(), "the upload was refused (403)");

  // The image goes only where the token may go; nothing is sent elsewhere.
  for (const char* url : {"http://192.0.2.1/put", "http://no-such-host.invalid/put", "ftp://127.0.0.1/put",
                          "file:///etc/passwd", "not a url"}) {
    auto elsewhere = commands::support::upload_attachment(url, "image/png", bytes);
    ASSERT_FALSE(elsewhere.has_value()) << url;
    EXPECT_EQ(elsewhere.error(), "the upload address is neither https nor this computer") << url;
  }
  // A local address passes the address check, so this failure comes from the connection and has a
  // different text.
  std::string closed;
  {
    test_servers::LlmServer gone(always({answer(200, "")}));
    closed = gone.base_url();
  }
  auto unreachable = commands::support::upload_attachment(closed + "/put", "image/png", bytes);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error(), "couldn't reach storage to upload the image");
}

TEST(SupportClient, SegmentsArePercentEncodedByteForByte) {
  // Letters, digits and `-._~` pass unchanged; other bytes become a percent sign and two uppercase
  // hex digits. The accented letter below is two bytes in UTF-8 and so gives two escapes.
  EXPECT_EQ(commands::support::encode_segment("Az09-._~"), "Az09-._~");
  EXPECT_EQ(commands::support::encode_segment("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(commands::support::encode_segment("\xC3\xA9"), "%C3%A9");
  // A dot segment would move the request to another path.
  EXPECT_EQ(commands::support::encode_segment(".."), "%2E%2E");
  EXPECT_EQ(commands::support::encode_segment("."), "%2E");
  // Only one or two dots have a meaning as a path step; three are an ordinary name and stay plain.
  EXPECT_EQ(commands::support::encode_segment("..."), "...");
}
