#include "platform/shell/server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "lib/embedded.hpp"

using platform::shell::accepts_brotli;
using platform::shell::host_allowed;

TEST(ShellServer, HostHeaderTable) {
  const std::pair<std::string_view, bool> cases[] = {
      {"127.0.0.1:1420", true}, {"localhost:1420", true}, {"127.0.0.1:1421", false},
      {"127.0.0.1", false},     {"evil.com:1420", false}, {"localhost.evil.com:1420", false},
      {"", false},              {"127.0.0.1:1420x", false}, {"[::1]:1420", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(host_allowed(host, 1420), ok) << host;
}

TEST(ShellServer, AcceptEncodingTable) {
  const std::pair<std::string_view, bool> cases[] = {
      {"br", true}, {"gzip, deflate, br, zstd", true}, {"gzip", false}, {"", false},
      {"br;q=0", false}, {"br;q=0.5", true}, {"gzip;q=1.0, br;q=0.000", false}, {"brotli", false},
  };
  for (const auto& [header, ok] : cases) EXPECT_EQ(accepts_brotli(header), ok) << header;
}

TEST(ShellServer, ServesEmbeddedFilesPlainAndBrotli) {
  auto server = platform::shell::start(platform::shell::kDefaultPort + 100);
  ASSERT_TRUE(server);
  const auto port = platform::shell::port(*server);
  httplib::Client client("127.0.0.1", port);
  client.set_decompress(false);

  const auto* index = lib::embedded::find("/index.html");
  ASSERT_NE(index, nullptr);
  const auto plain = lib::embedded::decompress(*index);
  ASSERT_TRUE(plain);

  auto res = client.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(res->body, *plain);

  res = client.Get("/some/client/route", {{"Accept-Encoding", "gzip, br"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "br");
  EXPECT_EQ(res->body, std::string(reinterpret_cast<const char*>(index->brotli.data()), index->brotli.size()));

  // A foreign Host is refused, and nothing but GET is served.
  res = client.Get("/", {{"Host", "attacker.example:80"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  res = client.Post("/", "x", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
}

TEST(ShellServer, NextFreePortWhenPreferredIsTaken) {
  auto first = platform::shell::start(platform::shell::kDefaultPort + 200);
  ASSERT_TRUE(first);
  auto second = platform::shell::start(platform::shell::port(*first));
  ASSERT_TRUE(second);
  EXPECT_GT(platform::shell::port(*second), platform::shell::port(*first));
}
