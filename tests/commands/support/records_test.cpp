#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/support/records.hpp"

namespace {

using commands::support::Ticket;
using commands::support::TicketThread;

constexpr const char* kTicketKeys =
    R"("id":"t1","kind":"bug","subject":"S","status":"open","created_at":"c","last_message_at":"l")";

std::string ticket_with(const std::string& extra) { return std::string("{") + kTicketKeys + extra + "}"; }

template <class T>
std::string read_failure(const std::string& text) {
  T out{};
  auto failure = json::record::read_into(text, out);
  return failure ? *failure : std::string("read");
}

}  // namespace

TEST(SupportRecords, DefaultsAreFilledInUnknownKeysDroppedAndKeysWrittenInOrder) {
  const std::string service_text = std::string(R"({"extra":{"deep":[1]},"messages":[{"created_at":"c2","body":"Hi",)") +
                                   R"("id":"m1","author_kind":"agent","unknown":null,"attachments":[{"url":"u",)" +
                                   R"("byte_size":1024,"content_type":"image/png","id":"a1","x":1}]},)" +
                                   R"({"id":"m2","author_kind":"user","body":"B","created_at":"c3"}],"ticket":)" +
                                   ticket_with(R"(,"status2":"x")") + "}";
  TicketThread thread;
  ASSERT_FALSE(json::record::read_into(service_text, thread).has_value());
  EXPECT_EQ(*json::record::write(thread),
            std::string(R"({"ticket":{)") + kTicketKeys + R"(,"unread":false},"messages":[)" +
                R"({"id":"m1","author_kind":"agent","author_label":"","body":"Hi","diagnostics":"","created_at":"c2",)" +
                R"("attachments":[{"id":"a1","content_type":"image/png","byte_size":1024,"state":"","url":"u"}]},)" +
                R"({"id":"m2","author_kind":"user","author_label":"","body":"B","diagnostics":"","created_at":"c3",)" +
                R"("attachments":[]}]})");

  TicketThread bare;
  ASSERT_FALSE(json::record::read_into(R"({"ticket":)" + ticket_with("") + "}", bare).has_value());
  EXPECT_TRUE(bare.messages.empty());
}

TEST(SupportRecords, MessagesWithNullLabelOrSpecsStayReadable) {
  const auto read = [](const std::string& extra) {
    TicketThread thread;
    const auto failure = json::record::read_into(R"({"ticket":)" + ticket_with("") +
                                                     R"(,"messages":[{"id":"m","author_kind":"agent","body":"b","created_at":"c")" +
                                                     extra + "}]}",
                                                 thread);
    EXPECT_FALSE(failure.has_value()) << *failure;
    return thread.messages.empty() ? std::pair<std::string, std::string>{"?", "?"}
                                   : std::pair{thread.messages[0].author_label, thread.messages[0].diagnostics};
  };
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(read(R"(,"author_label":null,"diagnostics":null)"), (Pair{"", ""}));
  EXPECT_EQ(read(R"(,"author_label":"Mira","diagnostics":"{\"x\":1}")"), (Pair{"Mira", R"({"x":1})"}));
  EXPECT_EQ(read(R"(,"diagnostics":{"app_version":"1.0"})"), (Pair{"", R"({"app_version":"1.0"})"}));
  EXPECT_EQ(read(""), (Pair{"", ""}));
}

TEST(SupportRecords, ReadFailuresNameTheirField) {
  const std::string message = R"({"id":"m","author_kind":"a","body":"b","created_at":"c","attachments":)";
  const auto thread_with_attachment = [&](const std::string& attachment) {
    return R"({"ticket":)" + ticket_with("") + R"(,"messages":[)" + message + "[" + attachment + "]}]}";
  };
  struct Case {
    const char* name;
    std::string failure;
    std::string expected_start;
  };
  const std::vector<Case> cases = {
      {"kind and status missing",
       read_failure<Ticket>(R"({"id":"t","subject":"s","created_at":"c","last_message_at":"l"})"),
       "missing field `kind`"},
      {"id repeated with the same value", read_failure<Ticket>(ticket_with(R"(,"id":"t1")")), "duplicate field `id`"},
      {"unread as null", read_failure<Ticket>(ticket_with(R"(,"unread":null)")), "invalid type: null, expected a boolean"},
      {"a ticket as text", read_failure<Ticket>(R"("t1")"), R"(invalid type: string "t1", expected struct Ticket)"},
      {"attachments null",
       read_failure<TicketThread>(R"({"ticket":)" + ticket_with("") + R"(,"messages":[)" + message + "null}]}"),
       "invalid type: null, expected a sequence"},
      {"byte size with a fraction",
       read_failure<TicketThread>(thread_with_attachment(R"({"id":"a","content_type":"c","byte_size":1024.0})")),
       "invalid type: floating point `1024.0`, expected i64"},
      {"byte size with an exponent",
       read_failure<TicketThread>(thread_with_attachment(R"({"id":"a","content_type":"c","byte_size":1e3})")),
       "invalid type: floating point `1000.0`, expected i64"},
      {"byte size quoted",
       read_failure<TicketThread>(thread_with_attachment(R"({"id":"a","content_type":"c","byte_size":"1024"})")),
       R"(invalid type: string "1024", expected i64)"},
      {"byte size beyond 64 bits",
       read_failure<TicketThread>(
           thread_with_attachment(R"({"id":"a","content_type":"c","byte_size":9223372036854775808})")),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"a message as a number",
       read_failure<TicketThread>(R"({"ticket":)" + ticket_with("") + R"(,"messages":[5]})"),
       "invalid type: integer `5`, expected struct TicketMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.failure.starts_with(c.expected_start)) << c.failure;
    EXPECT_NE(c.failure.find(" at line 1 column "), std::string::npos) << c.failure;
  }
}

TEST(SupportRecords, NegativeSizesAndStrangeTextsPassThroughUnchanged) {
  TicketThread thread;
  const std::string odd = R"({"ticket":{"id":"","kind":"K\u00e9","subject":"","status":"weird","created_at":"",)"
                          R"("last_message_at":"","unread":true},"messages":[{"id":"m","author_kind":"bot","body":"",)"
                          R"("created_at":"","attachments":[{"id":"a","content_type":"x","byte_size":-5}]}]})";
  ASSERT_FALSE(json::record::read_into(odd, thread).has_value());
  EXPECT_EQ(thread.ticket.status, "weird");
  EXPECT_EQ(thread.ticket.kind, "K\xC3\xA9");
  EXPECT_TRUE(thread.ticket.unread);
  EXPECT_NE(json::record::write(thread)->find(R"("byte_size":-5)"), std::string::npos);
}
