/*
 * Checks that web_origin lowers the case of scheme and host, drops path and query, keeps a written
 * port even when it is the scheme's default, and gives nothing for other schemes or malformed
 * text, such as a host with a blank.
 */
#include <gtest/gtest.h>

#include "clients/http.hpp"

namespace {

TEST(HttpUrls, WebOriginKeepsSchemeHostAndWrittenPortOnly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://Support.Brolvek.app/api/v1?x=1", "https://support.brolvek.app"},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {"http://[::1]:9000/support", "http://[::1]:9000"},
      {"HTTPS://example.com:443/", "https://example.com:443"},
      {"ftp://example.com", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"not a url", std::nullopt},
      {"https://exa mple.com; script-src *", std::nullopt},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(clients::http::web_origin(url), origin) << url;
}

}  // namespace
