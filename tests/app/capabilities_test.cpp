/*
 * Checks which commands a page may call, first through the rule functions and then through the
 * bridge. Admission depends on the command name, the window label and whether the page is local; a
 * refusal carries the text that the page gets back. Opening an address passes a second check, on
 * the URL and on the program asked for, so a granted command can still be refused for its
 * arguments. The last test needs a started runtime and an open gate, since it sends whole calls.
 */
#include "app/capabilities.hpp"

#include <gtest/gtest.h>

#include <set>

#include "main/bridge.hpp"

namespace caps = app::capabilities;

TEST(Capabilities, GrantIsTheDefaultGroupsOfTheMainWindow) {
  const auto keys = caps::granted_keys();
  EXPECT_EQ(keys.size(), 97u);
  // A set drops repeats, so a key granted twice makes the two sizes differ even if the total is
  // still 97.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
  EXPECT_EQ(keys.front(), "plugin:path|resolve_directory");
  EXPECT_EQ(keys.back(), "plugin:opener|reveal_item_in_dir");
}

TEST(Capabilities, AdmissionTable) {
  struct Case {
    std::string_view command, window;
    bool local, admitted;
  };
  const Case cases[] = {
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|message", "main", true, true},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:window|is_maximized", "main", true, true},
      {"plugin:window|is_maximized", "other", true, false},
      {"plugin:updater|check", "main", true, false},
      {"plugin:notification|notify", "main", true, false},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:window|start_dragging", "main", true, false},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:webview|set_webview_zoom", "main", true, false},
      {"plugin:event|listen", "main", false, false},
      {"list_videos", "main", true, true},
      {"list_videos", "main", false, false},
  };
  for (const auto& c : cases) {
    const auto refusal = caps::refusal(c.command, c.window, c.local);
    // refusal returns an empty optional for an admitted call, so its negation is the admission.
    EXPECT_EQ(!refusal, c.admitted) << c.command << " " << c.window;
    if (refusal) EXPECT_EQ(*refusal, "Command " + std::string(c.command) + " not allowed by ACL");
  }
}

TEST(Capabilities, OpenerScopeTable) {
  struct Case {
    std::string_view url;
    std::optional<std::string_view> with;
    bool allowed;
  };
  // The scheme is matched as written: HTTPS in capitals and a leading space are both refused.
  // Naming a program refuses even an https address that passes without one.
  const Case cases[] = {
      {"https://example.com/a?b=c", {}, true}, {"http://x", {}, true}, {"mailto:a@b.c", {}, true},
      {"tel:+123", {}, true},                  {"file:///etc/passwd", {}, false}, {"ftp://x", {}, false},
      {"HTTPS://example.com", {}, false},      {"https://example.com", "firefox", false},
      {"javascript:alert(1)", {}, false},      {" https://x", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(caps::url_allowed(c.url, c.with), c.allowed) << c.url;
  EXPECT_EQ(caps::url_refusal_text("ftp://x", std::nullopt), "Not allowed to open url ftp://x");
  EXPECT_EQ(caps::url_refusal_text("https://x", "firefox"), "Not allowed to open url https://x with firefox");
}

TEST(Capabilities, GlobMatchesWholeText) {
  EXPECT_TRUE(caps::glob_match("a*c", "abbbc"));
  EXPECT_TRUE(caps::glob_match("a*", "a/b/c"));
  // The pattern has to use up the text: a*c fits the abc in abcd, but the d left over fails it.
  EXPECT_FALSE(caps::glob_match("a*c", "abcd"));
  EXPECT_TRUE(caps::glob_match("*", ""));
  EXPECT_FALSE(caps::glob_match("abc", "ab"));
}

TEST(Capabilities, RefusedCallsNeverReachTheirHandlers) {
  app::App app;
  // Nothing is registered, so the replies below cannot come from a command body in the registry.
  app::Registry registry;
  app::runtime::start(app.runtime);
  app::open_gate(app);
  auto reply = start::bridge::handle(app, registry, "plugin:updater|check", "{}");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "\"Command plugin:updater|check not allowed by ACL\"");
  reply = start::bridge::handle(app, registry, "plugin:opener|open_url", R"({"url":"file:///etc/passwd"})");
  EXPECT_EQ(reply.body, "\"Not allowed to open url file:///etc/passwd\"");
  reply = start::bridge::handle(app, registry, "plugin:opener|open_url", R"({"url":"https://x","with":"sh"})");
  EXPECT_EQ(reply.body, "\"Not allowed to open url https://x with sh\"");
  app::runtime::stop(app.runtime);
}
