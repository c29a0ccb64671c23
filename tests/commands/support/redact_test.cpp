#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/support/redact.hpp"

namespace {

commands::support::Redactor redactor() {
  return {{"inst-token-7781", "sk-proj-stored-ABCD"}, {"Ada Lovelace", "Ada", "lovelace", "alovelace"}};
}

}  // namespace

TEST(SupportRedaction, NothingPrivateLeavesInALogFullOfIt) {
  const std::string log =
      "error shown to user: open /home/alovelace/Videos/talk.mp4 failed\n"
      "ffmpeg: C:\\Users\\Ada\\clip one.mp4: No such file\n"
      "request https://api.example.com/v1?key=zz9 refused\n"
      "sending Authorization: Bearer inst-token-7781 to the service\n"
      "OPENAI key sk-proj-stored-ABCD rejected; env key sk-live-0123456789abcdef also\n"
      "config: api_key=hunter2hunter2, password: \"correct horse\" token=abc123\n"
      "{\"access_token\": \"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig123\"}\n"
      "hash 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 mismatched\n"
      "Thanks, ada LOVELACE (user alovelace) in ./clips/a.mp4\n";
  const std::string out = redactor().apply(log);
  for (const std::string secret :
       {"/home", "alovelace", "Videos", "talk.mp4", "Users", "Ada", "ada", "LOVELACE", "api.example.com", "zz9",
        "inst-token-7781", "sk-proj-stored-ABCD", "sk-live-0123456789abcdef", "hunter2", "correct", "abc123",
        "eyJhbGciOiJIUzI1NiJ9", "9f86d081884c7d659a2f", "clips/a.mp4"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " left in:\n" << out;
  }
  // What is not private stays readable.
  for (const std::string kept : {"error shown to user", "failed", "refused", "rejected", "mismatched", "Thanks"}) {
    EXPECT_NE(out.find(kept), std::string::npos) << kept << " lost in:\n" << out;
  }
}

TEST(SupportRedaction, TokensAfterASchemeKeyIdsAndAddressesGo) {
  const commands::support::Redactor none;
  const std::pair<std::string, std::string> cases[] = {
      {"Authorization: Bearer tok_live_5f2aQ9", "Authorization: Bearer <secret>"},
      {"authorization: basic dXNlcjpwYXNz then", "authorization: basic <secret> then"},
      {"Authorization=Bearer tok_live_5f2aQ9 sent", "Authorization=Bearer <secret> sent"},
      {"proxy_auth: Digest a1b2c3", "proxy_auth: Digest <secret>"},
      {"key id AKIAIOSFODNN7EXAMPLE.", "key id <secret>."},
      {"role ASIAY34FZKBOKMUTVV7A in use", "role <secret> in use"},
      {"mail me at ada.l+clips@mail.example.co.uk, thanks", "mail me at <email>, thanks"},
      {"<bob@example.org> wrote", "<<email>> wrote"},
  };
  for (const auto& [text, redacted] : cases) EXPECT_EQ(none.apply(text), redacted) << text;
  // A name inside an address goes with the address.
  EXPECT_EQ(redactor().apply("from ada@lovelace.dev"), "from <email>");
}

TEST(SupportRedaction, OrdinaryTextIsLeftAlone) {
  const std::vector<std::string> texts = {
      "The export stopped at 50% after 3 clips. Adaptive bitrate was on.",
      "My keyboard shortcut for split doesn't work; monkey business aside, it's great!",
      "Version 0.2.6 on linux-x86_64, 8 cores.",
      "THE EXPORT BUTTON IS GREYED OUT @ 1080p; the token expired, ask @support or me@home.",
  };
  for (const auto& text : texts) EXPECT_EQ(redactor().apply(text), text);
}

TEST(SupportRedaction, UserNamesAreFoundForThisAccount) {
  const auto names = commands::support::user_names();
  EXPECT_FALSE(names.empty());
  for (const auto& name : names) EXPECT_GE(name.size(), 2u);
}

TEST(SupportRedaction, APathInASentenceTakesOnlyItself) {
  const commands::support::Redactor none;
  EXPECT_EQ(none.apply("My file /home/me/My Videos/talk 1.mp4 fails when I export it."),
            "My file <path> fails when I export it.");
  EXPECT_EQ(none.apply("See https://example.com/a?b=c then (C:\\clips\\x.mp4) again"),
            "See <link> then (<path>) again");
}
