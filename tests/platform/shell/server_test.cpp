#include "platform/shell/server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <vector>
#include <thread>
#include <tuple>

#include "platform/shell/embedded.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace shell = platform::shell;
using shell::accepts_brotli;
using shell::host_allowed;
namespace fs = std::filesystem;

TEST(ShellServer, HostHeaderTable) {
  const std::pair<std::string_view, bool> cases[] = {
      {"127.0.0.1:1420", true}, {"localhost:1420", true}, {"127.0.0.1:1421", false},
      {"127.0.0.1", false},     {"evil.com:1420", false}, {"localhost.evil.com:1420", false},
      {"", false},              {"127.0.0.1:1420x", false}, {"[::1]:1420", false}, {"127.0.0.1:", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(host_allowed(host, 1420), ok) << host;
}

TEST(ShellServer, OriginHeaderTable) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://127.0.0.1:1420", true},   {"http://localhost:1420", true},  {"https://127.0.0.1:1420", false},
      {"http://127.0.0.1:1421", false},  {"null", false},                  {"", false},
      {"http://evil.example", false},    {"http://127.0.0.1:1420/x", false},
  };
  for (const auto& [origin, ok] : cases) EXPECT_EQ(shell::origin_allowed(origin, 1420), ok) << origin;
}

TEST(ShellServer, CookieAndSecretComparison) {
  EXPECT_EQ(shell::cookie_value("a=1; brolvek_session=xyz; b=2", "brolvek_session"), "xyz");
  EXPECT_EQ(shell::cookie_value("brolvek_session=xyz", "brolvek_session"), "xyz");
  EXPECT_FALSE(shell::cookie_value("xbrolvek_session=xyz", "brolvek_session"));
  EXPECT_FALSE(shell::cookie_value("", "brolvek_session"));
  EXPECT_TRUE(shell::secrets_equal("abc", "abc"));
  EXPECT_FALSE(shell::secrets_equal("abc", "abd"));
  EXPECT_FALSE(shell::secrets_equal("abc", "abcd"));
  EXPECT_FALSE(shell::secrets_equal("", ""));  // an empty secret never matches
}

TEST(ShellServer, AcceptEncodingTable) {
  const std::pair<std::string_view, bool> cases[] = {
      {"br", true}, {"gzip, deflate, br, zstd", true}, {"gzip", false}, {"", false},
      {"br;q=0", false}, {"br;q=0.5", true}, {"gzip;q=1.0, br;q=0.000", false}, {"brotli", false},
  };
  for (const auto& [header, ok] : cases) EXPECT_EQ(accepts_brotli(header), ok) << header;
}

TEST(ShellServer, IfNoneMatchTable) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {R"(W/"ab12")", R"(W/"ab12")", true},
      {R"("ab12")", R"(W/"ab12")", true},  // weak comparison
      {R"(W/"x", W/"ab12")", R"(W/"ab12")", true},
      {"*", R"(W/"ab12")", true},
      {R"(W/"ab1")", R"(W/"ab12")", false},
      {R"(W/"ab12x")", R"(W/"ab12")", false},
      {"", R"(W/"ab12")", false},
      {"", "", false},
      {R"(W/"")", "", false},  // a file without a tag is never "unchanged"
  };
  for (const auto& [header, etag, match] : cases) EXPECT_EQ(shell::etag_matches(header, etag), match) << header << " / " << etag;
}

TEST(ShellServer, MediaTypesOfLocalFiles) {
  EXPECT_EQ(shell::file_media_type("/a/clip.MP4", ""), "video/mp4");
  EXPECT_EQ(shell::file_media_type("/a/song.mp3", ""), "audio/mpeg");
  EXPECT_EQ(shell::file_media_type("/a/font.ttf", ""), "font/ttf");
  EXPECT_EQ(shell::file_media_type("/a/logo.webp", ""), "image/webp");
  // No known extension: the first bytes decide, else a plain byte stream.
  EXPECT_EQ(shell::file_media_type("/a/noext", "\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(shell::file_media_type("/a/noext", "hello"), "application/octet-stream");
}

namespace {

// A policy as its directives, each with its sources in order; a name given
// twice is recorded under "duplicate".
std::map<std::string, std::vector<std::string>> parse_policy(std::string_view policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::size_t pos = 0;
  while (pos <= policy.size()) {
    auto end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::istringstream words{std::string(policy.substr(pos, end - pos))};
    std::string name;
    if (words >> name) {
      std::vector<std::string> sources;
      for (std::string source; words >> source;) sources.push_back(source);
      if (out.contains(name)) out["duplicate"].push_back(name);
      out[name] = std::move(sources);
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

TEST(ShellServer, PolicyAllowsOnlyOwnOriginAndOwnScripts) {
  const auto policy = parse_policy(shell::content_security_policy());
  using Sources = std::vector<std::string>;
  const std::map<std::string, Sources> fixed = {
      {"default-src", {"'self'"}},     {"style-src", {"'self'"}},
      {"img-src", {"'self'", "data:", "blob:"}}, {"media-src", {"'self'", "data:", "blob:"}},
      {"font-src", {"'self'", "data:"}},  {"connect-src", {"'self'"}},
      {"worker-src", {"'self'", "blob:"}}, {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},         {"form-action", {"'self'"}},
      {"frame-ancestors", {"'none'"}},
  };
  for (const auto& [name, sources] : fixed) {
    ASSERT_TRUE(policy.contains(name)) << name;
    EXPECT_EQ(policy.at(name), sources) << name;
  }
  // Scripts: our own files and the hashes of the page's inline scripts, nothing else.
  Sources scripts = {"'self'"};
  for (const auto hash : platform::shell::embedded::script_hashes()) scripts.emplace_back(hash);
  ASSERT_TRUE(policy.contains("script-src"));
  EXPECT_EQ(policy.at("script-src"), scripts);
  for (std::size_t i = 1; i < scripts.size(); ++i) {
    EXPECT_TRUE(scripts[i].starts_with("'sha256-") && scripts[i].ends_with("='") && scripts[i].size() == 53) << scripts[i];
  }
  EXPECT_EQ(policy.size(), fixed.size() + 1) << "a directive this test does not know, or one given twice";
}

TEST(ShellServer, PolicyAdmitsImagesFromOneWebOriginOnly) {
  using Sources = std::vector<std::string>;
  const Sources own = {"'self'", "data:", "blob:"};
  const std::pair<std::string, Sources> cases[] = {
      {"http://127.0.0.1:8123", {"'self'", "data:", "blob:", "http://127.0.0.1:8123"}},
      {"https://support.brolvek.app", {"'self'", "data:", "blob:", "https://support.brolvek.app"}},
      {"", own},
      {"https://a.example; script-src *", own},
      {"https://a.example *", own},
      {"javascript:x", own},
      {"https://", own},
  };
  for (const auto& [origin, sources] : cases) {
    const auto policy = parse_policy(shell::content_security_policy(origin));
    EXPECT_EQ(policy.at("img-src"), sources) << origin;
    EXPECT_EQ(policy.at("script-src"), parse_policy(shell::content_security_policy()).at("script-src")) << origin;
    EXPECT_FALSE(policy.contains("duplicate")) << origin;
  }
}

namespace {

// A server with recording routes and a client that holds the session cookie.
struct Fixture {
  shell::events::Hub hub;
  std::string last_command, last_body;
  std::string kept = "{}";
  fs::path allowed_dir;
  shell::ServerHandle server;

  explicit Fixture(std::uint16_t port, const shell::Limits& limits = {},
                   std::function<std::size_t(std::string_view)> body_limit = {}) {
    shell::Routes routes;
    routes.events = &hub;
    routes.body_limit = std::move(body_limit);
    routes.ipc = [this](const std::string& command, const std::string& body) {
      last_command = command;
      last_body = body;
      if (command == "fails") return shell::IpcReply{400, "\"nope\""};
      return shell::IpcReply{200, "{\"ok\":true}"};
    };
    routes.file_allowed = [this](const fs::path&, const fs::path& p) {
      return p.string().starts_with(allowed_dir.string() + "/");
    };
    routes.kept_storage = [this] { return shell::IpcReply{200, kept}; };
    routes.keep_storage = [this](const std::string& change) {
      kept = change;
      return shell::IpcReply{200, "{\"revision\":1}"};
    };
    server = shell::start(std::move(routes), port, limits);
  }
  std::uint16_t port() const { return shell::port(*server); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  httplib::Headers cookie() const { return {{"Cookie", "brolvek_session=" + shell::secret(*server)}}; }
  // The cookie and the page secret, as the page sends them.
  httplib::Headers session() const {
    auto h = cookie();
    h.emplace("X-Brolvek-Secret", shell::page_secret(*server));
    return h;
  }
  // The same two lines in a raw request head.
  std::string raw_session() const {
    return "Cookie: brolvek_session=" + shell::secret(*server) + "\r\nX-Brolvek-Secret: " + shell::page_secret(*server) + "\r\n";
  }
  httplib::Headers post_headers() const {
    auto h = session();
    h.emplace("Origin", origin());
    return h;
  }
};

}  // namespace

TEST(ShellServer, LaunchUrlSetsSessionCookieAndEveryRouteNeedsIt) {
  Fixture f(shell::kDefaultPort + 100);
  ASSERT_TRUE(f.server);
  httplib::Client client("127.0.0.1", f.port());
  client.set_decompress(false);

  // Without the cookie nothing is served, not even the page.
  for (const char* path : {"/", "/events", "/file?path=/etc/hostname"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << path;
  }
  auto res = client.Get("/?token=wrong");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);

  const auto url = shell::launch_url(*f.server);
  ASSERT_TRUE(url.starts_with(shell::base_url(*f.server) + "?token="));
  // The session secret is not a launch token.
  res = client.Get("/?token=" + shell::secret(*f.server));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  const auto launch_path = url.substr(shell::base_url(*f.server).size() - 1);
  res = client.Get(launch_path);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  // The page secret goes to the page in the fragment, which browsers send nowhere.
  EXPECT_EQ(res->get_header_value("Location"), "/#session=" + shell::page_secret(*f.server));
  EXPECT_NE(shell::page_secret(*f.server), shell::secret(*f.server));
  const auto cookie = res->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("brolvek_session=" + shell::secret(*f.server)), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // A second visit of the launch URL is refused.
  res = client.Get(launch_path);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);

  // With the cookie the embedded page is served, plain or as stored brotli.
  const auto* index = platform::shell::embedded::find("/index.html");
  ASSERT_NE(index, nullptr);
  res = client.Get("/", f.session());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, *platform::shell::embedded::decompress(*index));
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), shell::content_security_policy());
  // The policy goes with documents only, not with scripts, styles or images.
  const auto embedded = platform::shell::embedded::all();
  const auto asset = std::find_if(embedded.begin(), embedded.end(),
                                  [](const auto& file) { return file.path.ends_with(".js"); });
  ASSERT_NE(asset, embedded.end());
  res = client.Get(std::string(asset->path), f.session());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Content-Security-Policy")) << asset->path;
  auto headers = f.session();
  headers.emplace("Accept-Encoding", "gzip, br");
  res = client.Get("/some/client/route", headers);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "br");
  EXPECT_EQ(res->body, std::string(reinterpret_cast<const char*>(index->brotli.data()), index->brotli.size()));

  // Hashed files are kept for good; the entry document is asked again and
  // answered with no body while it is unchanged.
  res = client.Get(std::string(asset->path), f.session());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "max-age=31536000, immutable") << asset->path;
  res = client.Get("/editor", f.session());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
  const auto etag = res->get_header_value("ETag");
  EXPECT_EQ(etag, index->etag);
  headers = f.session();
  headers.emplace("If-None-Match", etag);
  res = client.Get("/", headers);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 304);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), shell::content_security_policy());
  headers = f.session();
  headers.emplace("If-None-Match", R"(W/"stale")");
  res = client.Get("/", headers);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, *platform::shell::embedded::decompress(*index));
  // A missing hashed file is answered with the entry document, which must not be kept.
  res = client.Get("/assets/gone-0000.js", f.session());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");

  // A foreign Host is refused even with the cookie.
  headers = f.session();
  headers.emplace("Host", "attacker.example:" + std::to_string(f.port()));
  res = client.Get("/", headers);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

TEST(ShellServer, CommandCallsNeedOurOriginAndReachTheHandler) {
  Fixture f(shell::kDefaultPort + 110);
  ASSERT_TRUE(f.server);
  httplib::Client client("127.0.0.1", f.port());

  auto res = client.Post("/ipc/plugin%3Aevent%7Clisten", f.post_headers(), "{\"event\":\"x\"}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"ok\":true}");
  EXPECT_EQ(f.last_command, "plugin:event|listen");
  EXPECT_EQ(f.last_body, "{\"event\":\"x\"}");
  EXPECT_FALSE(res->has_header("Content-Security-Policy"));

  res = client.Post("/ipc/about_info", f.post_headers(), "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(f.last_body, "{}");  // an empty body is an empty argument object

  // Replies go uncompressed whatever the page accepts: over loopback the
  // compression would only cost time.
  auto compressing = f.post_headers();
  compressing.emplace("Accept-Encoding", "gzip, deflate, br");
  res = client.Post("/ipc/plugin%3Aevent%7Clisten", compressing, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(res->body, "{\"ok\":true}");

  res = client.Post("/ipc/fails", f.post_headers(), "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "\"nope\"");

  // Missing or foreign Origin, or no cookie: refused before the handler runs.
  f.last_command.clear();
  auto foreign = f.session();
  foreign.emplace("Origin", "http://evil.example");
  for (const auto& headers : {f.session(), foreign, httplib::Headers{{"Origin", f.origin()}}}) {
    res = client.Post("/ipc/about_info", headers, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
  }
  EXPECT_TRUE(f.last_command.empty());

  // Other methods and POSTs elsewhere are refused.
  res = client.Post("/", f.post_headers(), "x", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
}

// Cookies are not tied to a port: another local server may be sent ours. The
// cookie alone opens the interface's files and nothing else.
TEST(ShellServer, TheCookieAloneOpensNoCommandStreamOrFile) {
  Fixture f(shell::kDefaultPort + 115);
  ASSERT_TRUE(f.server);
  const test_support::TempDir allowed("brolvek-server-test");
  f.allowed_dir = fs::canonical(allowed.path());
  const auto video = f.allowed_dir / "a.mp4";
  std::ofstream(video) << "data";
  httplib::Client client("127.0.0.1", f.port());
  client.set_read_timeout(2);
  const auto secret = shell::page_secret(*f.server);
  const auto file = "/file?path=" + video.string();  // a plain temporary path
  const auto with_secret = [&](std::string value) {
    auto h = f.cookie();
    h.emplace("X-Brolvek-Secret", std::move(value));
    return h;
  };
  auto post_with = [&](httplib::Headers h, const std::string& path = "/ipc/about_info") {
    h.emplace("Origin", f.origin());
    auto res = client.Post(path, h, "{}", "application/json");
    return res ? res->status : 0;
  };
  auto get_with = [&](const httplib::Headers& h, const std::string& path) {
    int status = 0;
    // The status alone: an admitted stream is left at its greeting.
    client.Get(
        path, h,
        [&](const httplib::Response& res) {
          status = res.status;
          return true;
        },
        [](const char*, std::size_t) { return false; });
    return status;
  };
  // The cookie alone, a wrong secret, an empty one.
  const std::string wrong = (secret.front() == '0' ? "1" : "0") + secret.substr(1);
  for (const auto& headers : {f.cookie(), with_secret(wrong), with_secret("")}) {
    EXPECT_EQ(post_with(headers), 403);
    EXPECT_EQ(get_with(headers, "/events"), 403);
    EXPECT_EQ(get_with(headers, file), 403);
  }
  EXPECT_TRUE(f.last_command.empty());
  // The interface's own files need only the cookie.
  EXPECT_EQ(get_with(f.cookie(), "/"), 200);
  // The header opens everything; the query opens the stream and files, not commands.
  EXPECT_EQ(post_with(f.session()), 200);
  EXPECT_EQ(get_with(f.session(), "/events"), 200);
  EXPECT_EQ(get_with(f.session(), file), 200);
  EXPECT_EQ(get_with(f.cookie(), "/events?secret=" + secret), 200);
  EXPECT_EQ(get_with(f.cookie(), file + "&secret=" + secret), 200);
  EXPECT_EQ(post_with(f.cookie(), "/ipc/about_info?secret=" + secret), 403);
  // The secret without the cookie opens nothing either.
  EXPECT_EQ(get_with({{"X-Brolvek-Secret", secret}}, file), 403);
}

TEST(ShellServer, TheKeptStorageNeedsThePageSecretInItsHeaderAndOurOrigin) {
  Fixture f(shell::kDefaultPort + 117);
  ASSERT_TRUE(f.server);
  httplib::Client client("127.0.0.1", f.port());
  const std::string change = R"({"brolvek-theme":"brolvek-dark"})";
  const auto secret = shell::page_secret(*f.server);
  auto foreign = f.session();
  foreign.emplace("Origin", "http://evil.example");
  // Refused without the header's secret (the query does not do), or from another origin.
  for (const auto& [headers, path] : {std::pair{f.cookie(), std::string("/storage")}, {f.cookie(), "/storage?secret=" + secret}}) {
    auto res = client.Get(path, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << path;
    auto posting = headers;
    posting.emplace("Origin", f.origin());
    res = client.Post(path, posting, change, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << path;
  }
  auto res = client.Post("/storage", foreign, change, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(f.kept, "{}");

  res = client.Post("/storage", f.post_headers(), change, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"revision":1})");
  res = client.Get("/storage", f.session());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, change);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  // A change larger than the kept storage takes is refused unread.
  res = client.Post("/storage", f.post_headers(), std::string(shell::kMaxStorageChangeBytes + 1, ' '), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(f.kept, change);
}

TEST(ShellServer, EventStreamDeliversInOrderAndResumes) {
  Fixture f(shell::kDefaultPort + 120);
  ASSERT_TRUE(f.server);
  shell::events::emit(f.hub, "before", "1");  // before the stream: not sent to a new stream

  std::string received;
  std::thread reader([&] {
    httplib::Client client("127.0.0.1", f.port());
    client.set_read_timeout(5);
    client.Get("/events", f.session(), [&](const char* data, std::size_t n) {
      received.append(data, n);
      return received.find("\"third\"") == std::string::npos;  // stop after the third
    });
  });
  // Wait until the stream is open, then emit.
  for (int i = 0; i < 500 && received.find(": connected") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  shell::events::emit(f.hub, "first", "{\"n\":1}");
  shell::events::emit(f.hub, "second", "[1,2]");
  shell::events::emit(f.hub, "third", "null");
  reader.join();
  EXPECT_EQ(received.find("before"), std::string::npos);
  const auto first = received.find("id: 2\ndata: {\"event\":\"first\",\"payload\":{\"n\":1}}\n\n");
  const auto second = received.find("id: 3\ndata: {\"event\":\"second\",\"payload\":[1,2]}\n\n");
  const auto third = received.find("id: 4\ndata: {\"event\":\"third\",\"payload\":null}\n\n");
  ASSERT_NE(first, std::string::npos) << received;
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);

  // A reconnect with Last-Event-ID gets what it missed, from the ring.
  std::string resumed;
  httplib::Client client("127.0.0.1", f.port());
  auto headers = f.session();
  headers.emplace("Last-Event-ID", "2");
  client.Get("/events", headers, [&](const char* data, std::size_t n) {
    resumed.append(data, n);
    return resumed.find("\"third\"") == std::string::npos;
  });
  EXPECT_EQ(resumed.find("\"first\""), std::string::npos);
  EXPECT_NE(resumed.find("id: 3\n"), std::string::npos);
  EXPECT_NE(resumed.find("id: 4\n"), std::string::npos);
}

TEST(ShellServer, StopEndsOpenEventStreams) {
  Fixture f(shell::kDefaultPort + 130);
  ASSERT_TRUE(f.server);
  // The stop comes once the stream has said hello, so it ends an open stream, not a pending one.
  std::promise<void> opened;
  std::thread reader([&] {
    httplib::Client client("127.0.0.1", f.port());
    bool first = true;
    client.Get("/events", f.session(), [&](const char*, std::size_t) {
      if (std::exchange(first, false)) opened.set_value();
      return true;
    });
  });
  ASSERT_EQ(opened.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto begin = std::chrono::steady_clock::now();
  shell::stop(*f.server);
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
}

TEST(ShellServer, FileRouteServesRangesInsideTheScopeOnly) {
  Fixture f(shell::kDefaultPort + 140);
  ASSERT_TRUE(f.server);
  const test_support::TempDir allowed("brolvek-server-test"), outside_dir("brolvek-server-test");
  f.allowed_dir = fs::canonical(allowed.path());
  const auto outside = fs::canonical(outside_dir.path());
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);
  {
    std::ofstream(f.allowed_dir / "clip one.mp4", std::ios::binary) << content;
    std::ofstream(outside / "secret.txt") << "secret";
  }
  fs::create_symlink(outside / "secret.txt", f.allowed_dir / "link.txt");
  fs::create_directories(f.allowed_dir / "folder");
  httplib::Client client("127.0.0.1", f.port());
  client.set_decompress(false);
  const auto get = [&](const fs::path& path, httplib::Headers extra = {}) {
    auto headers = f.session();
    headers.insert(extra.begin(), extra.end());
    return client.Get("/file?path=" + httplib::detail::encode_query_param(path.string()), headers);
  };

  auto res = get(f.allowed_dir / "clip one.mp4");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(res->body, content);

  res = get(f.allowed_dir / "clip one.mp4", {{"Range", "bytes=50000-50009"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, content.substr(50000, 10));
  EXPECT_EQ(res->get_header_value("Content-Range"), "bytes 50000-50009/100000");

  // Byte ranges: the length sent is the length announced; nothing of the file is 416.
  struct RangeCase {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  const RangeCase range_cases[] = {
      {"bytes=99990-200000", 206, content.substr(99990), "bytes 99990-99999/100000"},
      {"bytes=-5", 206, content.substr(99995), "bytes 99995-99999/100000"},
      {"bytes=100000-", 416, "", "bytes */100000"},
      {"bytes=0-9, 20-29", 200, content, ""},
  };
  for (const auto& c : range_cases) {
    res = get(f.allowed_dir / "clip one.mp4", {{"Range", c.range}});
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    EXPECT_EQ(res->body, c.body) << c.range;
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.body.size())) << c.range;
    }
  }
  std::string overlapping = "bytes=";
  for (int i = 0; i < 700; ++i) overlapping += std::to_string(i) + "-99999,";
  overlapping.pop_back();
  res = get(f.allowed_dir / "clip one.mp4", {{"Range", overlapping}});
  ASSERT_TRUE(res);
  EXPECT_LE(res->body.size(), content.size());
  EXPECT_TRUE(res->status == 200 || res->status == 206) << res->status;

  // Outside the scope, through a symlink out of it, a directory, "..", relative
  // or missing: all read as missing, so existence does not show.
  for (const auto& path : {outside / "secret.txt", f.allowed_dir / "link.txt", f.allowed_dir / "folder",
                           f.allowed_dir / ".." / fs::path(outside.filename()) / "secret.txt",
                           fs::path("relative/path.mp4"), f.allowed_dir / "missing.mp4"}) {
    res = get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body.find("secret"), std::string::npos);
  }
}

TEST(ShellServer, NextFreePortWhenPreferredIsTaken) {
  Fixture first(shell::kDefaultPort + 200);
  ASSERT_TRUE(first.server);
  Fixture second(first.port());
  ASSERT_TRUE(second.server);
  EXPECT_GT(second.port(), first.port());
}

namespace {

using test_support::connect_loopback;

void send_text(int fd, std::string_view text) { ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }

// Reads until `until` appears, the peer closes or the time is up; the text read.
std::string read_until(int fd, std::string_view until, std::chrono::milliseconds limit, bool* closed = nullptr) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (until.empty() || out.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const auto got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

}  // namespace

TEST(ShellServer, CommandsAnswerWhileSlowSocketsAndManyStreamsAreOpen) {
  shell::Limits limits;
  limits.head_deadline = std::chrono::milliseconds(500);
  Fixture f(shell::kDefaultPort + 160, limits);
  ASSERT_TRUE(f.server);
  const auto host = "Host: 127.0.0.1:" + std::to_string(f.port()) + "\r\n";
  // Sockets that start a request and never finish its head, without a cookie.
  std::vector<int> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(connect_loopback(f.port()));
    ASSERT_GE(slow.back(), 0);
    send_text(slow.back(), "GET / HTTP/1.1\r\n" + host + "X-Slow: ");
  }
  // Event streams of our session that are never read.
  std::vector<int> streams;
  for (int i = 0; i < 20; ++i) {
    streams.push_back(connect_loopback(f.port()));
    ASSERT_GE(streams.back(), 0);
    send_text(streams.back(), "GET /events HTTP/1.1\r\n" + host + f.raw_session() + "\r\n");
  }
  httplib::Client client("127.0.0.1", f.port());
  client.set_read_timeout(3);
  auto fastest = std::chrono::milliseconds::max();
  for (int i = 0; i < 5; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    auto res = client.Post("/ipc/about_info", f.post_headers(), "{}", "application/json");
    ASSERT_TRUE(res) << "no answer under load";
    EXPECT_EQ(res->status, 200);
    fastest = std::min(fastest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin));
  }
  EXPECT_LT(fastest.count(), 1000);  // held up by the slow clients it would take seconds

  // Streams have their own bound: the newest is served, the oldest were ended.
  EXPECT_NE(read_until(streams.back(), ": connected", std::chrono::seconds(3)).find(": connected"), std::string::npos);
  shell::events::emit(f.hub, "ping", "1");
  EXPECT_NE(read_until(streams.back(), "\"ping\"", std::chrono::seconds(3)).find("\"ping\""), std::string::npos);
  bool oldest_closed = false;
  read_until(streams.front(), "", std::chrono::seconds(3), &oldest_closed);
  EXPECT_TRUE(oldest_closed);
  // A head that does not arrive within its deadline loses its connection.
  bool slow_closed = false;
  read_until(slow.back(), "", std::chrono::seconds(3), &slow_closed);
  EXPECT_TRUE(slow_closed);
  for (const int fd : slow) ::close(fd);
  for (const int fd : streams) ::close(fd);
}

TEST(ShellServer, ARefusedRequestWithABodyEndsItsConnection) {
  Fixture f(shell::kDefaultPort + 180);
  ASSERT_TRUE(f.server);
  const int fd = connect_loopback(f.port());
  // Its unread body would otherwise be read as the start of the next request.
  send_text(fd, "POST /ipc/about_info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port()) +
                    "\r\nContent-Length: 2\r\n\r\n{}");
  bool closed = false;
  const auto reply = read_until(fd, "", std::chrono::seconds(3), &closed);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 403")) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  EXPECT_TRUE(closed);
  ::close(fd);
  EXPECT_TRUE(f.last_command.empty());
}

TEST(ShellServer, AReconnectThatMissedDroppedEventsIsToldToResync) {
  Fixture f(shell::kDefaultPort + 170);
  ASSERT_TRUE(f.server);
  const auto count = shell::events::kRingCapacity + 10;
  for (std::size_t i = 1; i <= count; ++i) shell::events::emit(f.hub, "n", std::to_string(i));
  const auto last = std::to_string(count);
  const auto resume = [&](const std::string& last_event_id, const std::string& until) {
    const int fd = connect_loopback(f.port());
    send_text(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port()) +
                      "\r\n" + f.raw_session() + "Last-Event-ID: " + last_event_id + "\r\n\r\n");
    auto text = read_until(fd, until, std::chrono::seconds(2));
    ::close(fd);
    return text;
  };
  const auto resync = "id: " + last + "\ndata: {\"event\":\"resync\",\"payload\":null}\n\n";
  // Older than the kept events, never sent (an earlier run), or unreadable:
  // one resync and none of the kept events.
  for (const auto* id : {"5", "99999", "x"}) {
    const auto text = resume(id, "resync");
    EXPECT_NE(text.find(resync), std::string::npos) << id << ": " << text.substr(0, 300);
    EXPECT_EQ(text.find("\"n\""), std::string::npos) << id;
  }
  // Within the kept events: what was missed, and no resync.
  const auto text = resume(std::to_string(count - 2), "id: " + last + "\n");
  EXPECT_EQ(text.find("resync"), std::string::npos);
  EXPECT_NE(text.find("id: " + std::to_string(count - 1) + "\n"), std::string::npos);
  EXPECT_NE(text.find("id: " + last + "\n"), std::string::npos);
}

// Many clients at once, each connected before any sends its request: more
// than may wait for a head. Every one is answered; only a connection that has
// sent nothing for a while gives up its place.
TEST(ShellServer, ABurstOfClientsIsServedAndOnlySilentConnectionsAreDropped) {
  shell::Limits limits;
  limits.max_waiting = 8;
  limits.evictable_after = std::chrono::milliseconds(300);
  Fixture f(shell::kDefaultPort + 190, limits);
  ASSERT_TRUE(f.server);
  const auto request = "POST /ipc/about_info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port()) + "\r\nOrigin: " +
                       f.origin() + "\r\n" + f.raw_session() + "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
  std::vector<int> clients;
  for (int i = 0; i < 60; ++i) {
    clients.push_back(connect_loopback(f.port()));
    ASSERT_GE(clients.back(), 0);
  }
  for (const int fd : clients) send_text(fd, request);
  int answered = 0;
  for (const int fd : clients) {
    if (read_until(fd, "{\"ok\":true}", std::chrono::seconds(5)).find("200 OK") != std::string::npos) ++answered;
    ::close(fd);
  }
  EXPECT_EQ(answered, 60);

  // Silent connections fill every place; past the short deadline a new client
  // takes the place of one of them, and is answered at once.
  std::vector<int> silent;
  for (std::size_t i = 0; i < limits.max_waiting; ++i) silent.push_back(connect_loopback(f.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  httplib::Client client("127.0.0.1", f.port());
  client.set_read_timeout(2);
  const auto begin = std::chrono::steady_clock::now();
  auto res = client.Post("/ipc/about_info", f.post_headers(), "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  int dropped = 0;
  for (const int fd : silent) {
    bool closed = false;
    read_until(fd, "", std::chrono::milliseconds(100), &closed);
    dropped += closed ? 1 : 0;
    ::close(fd);
  }
  EXPECT_GE(dropped, 1);
}

// Heads that trickle in a byte at a time, never silent for long: a new client
// still gets its turn, because a head must come whole within a short while of
// connecting once others wait for a place, and the page's kept-alive
// connection keeps its place throughout.
TEST(ShellServer, TricklingHeadsGiveUpTheirPlacesToNewClients) {
  shell::Limits limits;
  limits.max_waiting = 16;
  Fixture f(shell::kDefaultPort + 192, limits);
  ASSERT_TRUE(f.server);
  httplib::Client page("127.0.0.1", f.port());
  page.set_keep_alive(true);
  page.set_read_timeout(3);
  ASSERT_TRUE(page.Post("/ipc/about_info", f.post_headers(), "{}", "application/json"));

  std::vector<int> tricklers;
  for (std::size_t i = 0; i < limits.max_waiting + 8; ++i) {
    tricklers.push_back(connect_loopback(f.port()));
    ASSERT_GE(tricklers.back(), 0);
  }
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port()) + "\r\nX-Slow: " + std::string(400, 'a');
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (std::size_t at = 0; !done && at < head.size(); ++at) {
      for (const int fd : tricklers) ::send(fd, &head[at], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto slowest = std::chrono::milliseconds(0);
  for (int i = 0; i < 6; ++i) {
    httplib::Client client("127.0.0.1", f.port());
    client.set_read_timeout(3);
    const auto begin = std::chrono::steady_clock::now();
    auto res = client.Post("/ipc/about_info", f.post_headers(), "{}", "application/json");
    ASSERT_TRUE(res) << "no answer while heads trickle in";
    EXPECT_EQ(res->status, 200);
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin));
    auto again = page.Post("/ipc/about_info", f.post_headers(), "{}", "application/json");
    ASSERT_TRUE(again) << "the kept-alive connection lost its place";
    EXPECT_EQ(again->status, 200);
  }
  done = true;
  trickle.join();
  EXPECT_LT(slowest.count(), 1500);  // held up until a trickler's head deadline it would take ten seconds
  for (const int fd : tricklers) ::close(fd);
}

// Bodies that trickle in a byte at a time hold every request worker until the
// whole body's deadline, not for as long as each byte comes within a read's timeout.
TEST(ShellServer, ATricklingBodyLosesItsWorkerAtTheBodyDeadline) {
  shell::Limits limits;
  limits.request_workers = 4;
  limits.body_deadline = std::chrono::milliseconds(800);
  Fixture f(shell::kDefaultPort + 195, limits);
  ASSERT_TRUE(f.server);
  const auto head = "POST /ipc/slow HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port()) + "\r\nOrigin: " + f.origin() +
                    "\r\n" + f.raw_session() + "Content-Length: 100000\r\n\r\n";
  std::vector<int> slow;
  for (std::size_t i = 0; i < limits.request_workers + 2; ++i) {
    slow.push_back(connect_loopback(f.port()));
    ASSERT_GE(slow.back(), 0);
    send_text(slow.back(), head + "{");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (const int fd : slow) ::send(fd, " ", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  httplib::Client client("127.0.0.1", f.port());
  client.set_read_timeout(4);
  const auto begin = std::chrono::steady_clock::now();
  auto res = client.Post("/ipc/about_info", f.post_headers(), "{}", "application/json");
  const auto waited = std::chrono::steady_clock::now() - begin;
  done = true;
  trickle.join();
  ASSERT_TRUE(res) << "no answer while bodies trickle in";
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(waited, std::chrono::seconds(3));
  // The slow requests were never handed to a command.
  EXPECT_NE(f.last_command, "slow");
  for (const int fd : slow) ::close(fd);
}

// A body larger than its command can need is refused from its declared
// length, before a byte of it is read; so is one whose length is not declared.
TEST(ShellServer, ABodyLargerThanItsCommandTakesIsRefusedUnread) {
  Fixture f(shell::kDefaultPort + 198, {}, [](std::string_view command) { return command == "big" ? 4000u : 100u; });
  ASSERT_TRUE(f.server);
  const auto head = [&](const std::string& command, const std::string& length_line) {
    return "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port()) + "\r\nOrigin: " +
           f.origin() + "\r\n" + f.raw_session() + length_line + "\r\n";
  };
  struct Case {
    std::string command, length_line, status;
  } cases[] = {
      {"small", "Content-Length: 101\r\n", "413"},
      {"big", "Content-Length: 4001\r\n", "413"},
      {"big", "Content-Length: 99999999999\r\n", "413"},
      {"small", "Transfer-Encoding: chunked\r\n", "411"},
      {"small", "", "411"},
      {"small", "Content-Length: 1x\r\n", "400"},
  };
  for (const auto& c : cases) {
    const int fd = connect_loopback(f.port());
    send_text(fd, head(c.command, c.length_line));  // the body never comes
    bool closed = false;
    const auto reply = read_until(fd, "", std::chrono::seconds(2), &closed);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status)) << c.length_line << reply;
    EXPECT_TRUE(closed) << c.length_line;
    ::close(fd);
  }
  EXPECT_TRUE(f.last_command.empty());
  // Within the bound the call goes through.
  httplib::Client client("127.0.0.1", f.port());
  auto res = client.Post("/ipc/big", f.post_headers(), "[" + std::string(3000, ' ') + "]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(f.last_command, "big");
}
