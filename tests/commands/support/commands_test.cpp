/*
 * Calls the support commands by name, as the app's front end would, and checks both the reply and
 * the traffic reaching a test support server. `use_service` puts that server's address in the
 * environment, from which the commands take it. The server keeps tickets and messages between
 * calls, so the steps of a longer test build on one another and can't be reordered. API calls and
 * image uploads are recorded apart, which lets the tests check that images go out without the
 * token, or not at all.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "servers/support_server.hpp"
#include "store/app_setting.hpp"
#include "support_fixture.hpp"

namespace {

using Json = nlohmann::json;

class SupportCommands : public support_test::SupportApp {
 protected:
  // The final 1 overwrites a value that is already set. Call this before the first command that
  // should reach the server.
  void use_service() { ::setenv("BROLVEK_SUPPORT_BASE_URL", server.base_url().c_str(), 1); }

  // Lists API calls in order of arrival. Uploads are not among them; they are found in
  // `upload_requests()`.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : server.received()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Uses EXPECT because gtest's ASSERT macros work only in functions that return void. After a
  // wrong status the body is still parsed.
  Json body_of(const platform::shell::IpcReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body);
  }

  // gtest builds a new fixture for each test, so every test starts with a server of its own,
  // without tickets or recorded requests.
  test_servers::SupportServer server;
};

// Named because empty braces don't reliably give an empty array in nlohmann json.
const Json kNoImages = Json::array();

}  // namespace

TEST_F(SupportCommands, WithoutAServiceEveryRequestSaysSupportIsNotConfigured) {
  // Built by the app's own error reply, so the comparison covers the whole body and not just the
  // message.
  const auto expected = app::reply_error(error::invalid_input(i18n::msg("error.support.notConfigured"))).body;
  const std::vector<std::pair<std::string, Json>> requests = {
      {"support_thread", {{"ticketId", "t1"}}},
      {"mark_support_read", {{"ticketId", "t1"}}},
      {"create_support_ticket",
       {{"kind", "bug"}, {"subject", "s"}, {"body", "b"}, {"includeDiagnostics", true}, {"images", kNoImages}}},
      {"post_support_message", {{"ticketId", "t1"}, {"body", "b"}, {"images", kNoImages}}},
  };
  // Empty, blank, wrong scheme and no scheme: each counts as no service at all, not as a service
  // that can't be reached.
  for (const char* base : {"", "   ", "ftp://support.example.com", "support.example.com"}) {
    ::setenv("BROLVEK_SUPPORT_BASE_URL", base, 1);
    for (const auto& [command, args] : requests) {
      auto reply = call(command, args);
      EXPECT_EQ(reply.status, 400) << command;
      EXPECT_EQ(reply.body, expected) << command << " with " << base;
    }
    // The unread count asked on every page load is quietly none, and the list
    // the help page asks for on every visit says that there is no service.
    EXPECT_EQ(body_of(call("support_unread_count")), 0) << base;
    EXPECT_EQ(body_of(call("list_support_tickets")), nullptr) << base;
  }
  // Checks the words themselves, since both sides of the comparison above come from the same
  // message key.
  EXPECT_NE(expected.find("Support isn't available"), std::string::npos) << expected;
  // The report is local and needs no service.
  EXPECT_EQ(body_of(call("support_diagnostics"))["app_version"], "0.2.6");
}

TEST_F(SupportCommands, ATicketWithAnImageIsCreatedReadAndAnswered) {
  use_service();
  ::setenv("BROLVEK_SUPPORT_TOKEN", "install-token-42", 1);
  // PNG bytes under a `.jpg` name. The attachment must come back as `image/png`, so the type has
  // to follow the content and not the name.
  const auto screenshot = image("screen shot.jpg", support_test::kPng);
  const auto thread = body_of(call("create_support_ticket", {{"kind", "bug"},
                                                             {"subject", "Export stops for me@example.com"},
                                                             {"body", "It fails on /home/me/talk.mp4, key sk-abcdefghij123456"},
                                                             {"includeDiagnostics", true},
                                                             {"images", {screenshot}}}));
  // The ticket is created first because an attachment needs the id of its message. A slot is then
  // requested, the bytes are uploaded, the attachment is confirmed, and the thread is read back so
  // that the answer includes the image. The ids run on across kinds: ticket 1, message 2,
  // attachment 3.
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /support/tickets", "POST /support/tickets/t1/messages/m2/attachments",
                                               "POST /support/tickets/t1/attachments/a3", "GET /support/tickets/t1"}));
  for (const auto& r : server.received()) EXPECT_EQ(r.headers.at("authorization"), "Bearer install-token-42");
  ASSERT_EQ(server.upload_requests().size(), 1u);
  EXPECT_FALSE(server.upload_requests()[0].headers.contains("authorization"));

  // What the service got: the redacted text and the compact diagnostics report.
  const auto sent = server.received()[0].json();
  EXPECT_EQ(sent["subject"], "Export stops for <email>");
  EXPECT_EQ(sent["body"], "It fails on <path>, key <secret>");
  // The report is JSON inside a string; this conversion would throw if it were sent as an object.
  const std::string diagnostics = sent["diagnostics"];
  EXPECT_TRUE(diagnostics.starts_with(R"({"app_version":"0.2.6","platform":"linux-x86_64",)")) << diagnostics;

  // The answer is the thread read back, the image attached to the first message.
  EXPECT_EQ(thread["ticket"]["id"], "t1");
  EXPECT_EQ(thread["unattached"], Json::array());
  const auto& attachment = thread["messages"][0]["attachments"][0];
  EXPECT_EQ(attachment["content_type"], "image/png");
  EXPECT_EQ(attachment["byte_size"], support_test::kPng.size());

  // The agent answers: the ticket counts as unread until it is marked read.
  server.answer_as_agent("t1", "Thanks, we are on it.");
  EXPECT_EQ(call("support_unread_count").body, "1");
  const auto listed = body_of(call("list_support_tickets"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["unread"], true);
  const auto read = body_of(call("support_thread", {{"ticketId", "t1"}}));
  EXPECT_EQ(read["messages"][1]["body"], "Thanks, we are on it.");
  EXPECT_EQ(read["messages"][1]["author_label"], "Support");
  EXPECT_EQ(call("mark_support_read", {{"ticketId", "t1"}}).body, "null");
  EXPECT_EQ(call("support_unread_count").body, "0");

  // The user replies with another image.
  const auto gif = image("more.gif", support_test::kGif);
  const auto replied = body_of(call("post_support_message", {{"ticketId", "t1"}, {"body", "Here is more."}, {"images", {gif}}}));
  // The opening message, the agent's answer and this reply.
  ASSERT_EQ(replied["messages"].size(), 3u);
  EXPECT_EQ(replied["messages"][2]["body"], "Here is more.");
  EXPECT_EQ(replied["messages"][2]["attachments"][0]["content_type"], "image/gif");

  // A reply whose second image is no image: the message and the first image
  // go, and the answer names the one left behind and why.
  const auto text = image("notes.png", "not an image");
  // The command still succeeds as a whole: the message is already posted, so a bad image is
  // reported beside the thread and not as an error.
  const auto partly = body_of(call("post_support_message", {{"ticketId", "t1"}, {"body", "And this."}, {"images", {gif, text}}}));
  EXPECT_EQ(partly["messages"][3]["attachments"].size(), 1u);
  // nlohmann json sorts object keys when it dumps them, so `message` comes before `name`.
  EXPECT_EQ(partly["unattached"].dump(),
            R"([{"message":"Attachments must be a PNG, JPEG, WebP or GIF image.","name":"notes.png"}])");
}

TEST_F(SupportCommands, DiagnosticsGoOnlyWithABugThatAsksForThem) {
  use_service();
  struct Case {
    const char* kind;
    bool include;
    bool sent;
  };
  // The kind is compared exactly: a capital letter or a trailing blank is enough to keep the
  // diagnostics back, even when they were asked for. The kind itself is sent on unchanged.
  for (const auto& c : {Case{"bug", true, true}, Case{"Bug", true, false}, Case{"bug ", true, false},
                        Case{"bug", false, false}, Case{"feature", true, false}}) {
    SCOPED_TRACE(std::string(c.kind) + (c.include ? " with" : " without"));
    // One server serves all five cases, so each counts from where the one before it ended.
    const auto before = server.received().size();
    const auto thread = body_of(call("create_support_ticket", {{"kind", c.kind},
                                                               {"subject", ""},
                                                               {"body", ""},
                                                               {"includeDiagnostics", c.include},
                                                               {"images", kNoImages}}));
    // No images: one call, the created thread answered as it came.
    ASSERT_EQ(server.received().size(), before + 1);
    const auto sent = server.received().back().json();
    EXPECT_EQ(sent["kind"], c.kind);
    // The field is in the request in each case; an empty string stands for no diagnostics.
    EXPECT_EQ(sent["diagnostics"].get<std::string>().empty(), !c.sent);
    EXPECT_EQ(thread["messages"][0]["diagnostics"], sent["diagnostics"]);
  }
}

TEST_F(SupportCommands, BadArgumentsAndUnknownTicketsStopBeforeAnyImageIsRead) {
  use_service();
  const auto png = image("a.png", support_test::kPng);
  // In order: images as a bare value instead of a list, no `includeDiagnostics`, a number as the
  // id, a null id, and no id.
  const std::vector<std::pair<std::string, Json>> refused = {
      {"create_support_ticket",
       {{"kind", "bug"}, {"subject", "s"}, {"body", "b"}, {"includeDiagnostics", true}, {"images", png}}},
      {"create_support_ticket", {{"kind", "bug"}, {"subject", "s"}, {"body", "b"}, {"images", kNoImages}}},
      {"post_support_message", {{"ticketId", 5}, {"body", "b"}, {"images", kNoImages}}},
      {"support_thread", {{"ticketId", nullptr}}},
      {"mark_support_read", Json::object()},
  };
  for (const auto& [command, args] : refused) {
    auto reply = call(command, args);
    EXPECT_NE(reply.status, 200) << command << " " << args.dump();
    // An argument error is a plain JSON string, so the body begins with a quotation mark; the
    // service's refusal below is an object with a `message`.
    EXPECT_TRUE(reply.body.starts_with("\"invalid args `")) << reply.body;
  }
  EXPECT_TRUE(server.received().empty());

  // The image is valid here, so only the order of the steps keeps it back: the message is posted
  // first, and its refusal ends the command before a slot is requested.
  auto unknown = call("post_support_message", {{"ticketId", "nope"}, {"body", "b"}, {"images", {png}}});
  EXPECT_NE(unknown.status, 200);
  EXPECT_EQ(Json::parse(unknown.body)["message"], "No such ticket.");
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /support/tickets/nope/messages"}));
  EXPECT_TRUE(server.upload_requests().empty());
}

TEST_F(SupportCommands, TheStoredAddressServesWhenNoVariableIsSet) {
  // The two slashes added to the address must be dropped, or the target below would not be exactly
  // `/support/tickets`.
  ASSERT_TRUE(store::app_setting::set(db(), commands::support::kBaseUrlSetting, server.base_url() + "//").has_value());
  EXPECT_EQ(call("list_support_tickets").body, "[]");
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /support/tickets"}));
  EXPECT_FALSE(server.received()[0].headers.contains("authorization"));
}

TEST_F(SupportCommands, AServiceThatAnswersWithoutMessagesGetsNoImages) {
  use_service();
  // Takes the place of the server's usual answer with a thread that has no messages, so there is
  // no message id to attach the image to.
  server.queue_reply(test_servers::error_reply(200, Json::parse(R"({"data":{"ticket":{"id":"t9","kind":"bug",)"
                                                                R"("subject":"s","status":"open","created_at":"c",)"
                                                                R"("last_message_at":"l","unread":false}}})")));
  const auto thread = body_of(call("create_support_ticket", {{"kind", "bug"},
                                                             {"subject", "s"},
                                                             {"body", "b"},
                                                             {"includeDiagnostics", false},
                                                             {"images", {image("x.png", support_test::kPng)}}}));
  // The ticket exists, so the command succeeds and lists the image as unattached. The missing
  // messages become an empty array, and the thread is not read again, which leaves a single
  // request.
  EXPECT_EQ(thread.dump(), R"({"messages":[],"ticket":{"created_at":"c","id":"t9","kind":"bug","last_message_at":"l",)"
                           R"("status":"open","subject":"s","unread":false},"unattached":[{"message":"The support )"
                           R"(service didn't take images for this message. Send it again in a reply.","name":"x.png"}]})");
  EXPECT_EQ(server.received().size(), 1u);
  EXPECT_TRUE(server.upload_requests().empty());
}
