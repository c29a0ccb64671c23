#include "platform/shell/server.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <span>
#include <system_error>
#include <thread>

#include "lib/embedded.hpp"
#include "lib/mime.hpp"
#include "platform/shell/ranges.hpp"

namespace platform::shell {

struct Server {
  httplib::Server http;
  Routes routes;
  std::uint16_t port = 0;
  std::string secret;        // the session cookie's value
  std::string launch_token;  // good for one visit of the launch URL
  std::atomic<bool> launch_used{false};
  std::atomic<bool> stopping{false};
  std::thread thread;
};

void ServerDeleter::operator()(Server* server) const {
  if (!server) return;
  stop(*server);
  delete server;
}

namespace {

constexpr auto kHeartbeat = std::chrono::seconds(15);
// Connections are cheap here and an event stream holds one worker for its life.
constexpr std::size_t kWorkerThreads = 64;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool port_matches(std::string_view text, std::uint16_t port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() && value == port && !text.empty();
}

std::string random_secret() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without a secret the server would be open to every local page; refuse to run.
    std::fprintf(stderr, "shell: no random source for the session secret\n");
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

void forbid(httplib::Response& res) {
  res.status = 403;
  res.set_content("forbidden", "text/plain");
}

void serve_embedded(const httplib::Request& req, httplib::Response& res) {
  const auto* file = lib::embedded::resolve(req.path);
  if (!file) {
    res.status = 404;
    return;
  }
  res.set_header("Vary", "Accept-Encoding");
  // The policy governs documents; it is several kilobytes, so no other reply carries it.
  if (file->mime.starts_with("text/html")) res.set_header("Content-Security-Policy", content_security_policy());
  if (accepts_brotli(req.get_header_value("Accept-Encoding"))) {
    // The stored bytes are already brotli. The HTTP library compresses text
    // bodies on its own when the client accepts an encoding; the request object
    // is ours (not a const object), so dropping the header here stops a second
    // compression.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    res.set_header("Content-Encoding", "br");
    res.set_content(reinterpret_cast<const char*>(file->brotli.data()), file->brotli.size(), std::string(file->mime));
    return;
  }
  auto bytes = lib::embedded::decompress(*file);
  if (!bytes) {
    res.status = 500;
    return;
  }
  res.set_content(std::move(*bytes), std::string(file->mime));
}

void serve_ipc(Server& server, const httplib::Request& req, httplib::Response& res) {
  auto command = req.matches[1].str();
  if (command.find('%') != std::string::npos) command = lib::embedded::percent_decode(command);
  const std::string body = trim(req.body).empty() ? std::string("{}") : req.body;
  auto reply = server.routes.ipc ? server.routes.ipc(command, body) : IpcReply{500, "\"no command handler\""};
  res.status = reply.status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(reply.body), "application/json");
}

std::uint64_t parse_event_id(std::string_view text) {
  std::uint64_t value = 0;
  text = trim(text);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() ? value : 0;
}

void serve_events(Server& server, const httplib::Request& req, httplib::Response& res) {
  auto& hub = *server.routes.events;
  // A reconnecting client resumes after the last event it saw; a new one
  // starts with the events emitted from now on.
  const auto resume = req.get_header_value("Last-Event-ID");
  auto after = std::make_shared<std::uint64_t>(resume.empty() ? events::last_id(hub) : parse_event_id(resume));
  auto greeted = std::make_shared<bool>(false);
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream", [&server, &hub, after, greeted](std::size_t, httplib::DataSink& sink) {
        if (!*greeted) {
          *greeted = true;
          const std::string hello = "retry: 1000\n: connected\n\n";
          return sink.write(hello.data(), hello.size());
        }
        auto batch = events::wait_since(hub, *after, kHeartbeat, &server.stopping);
        if (server.stopping || events::is_closed(hub)) {
          sink.done();
          return true;
        }
        std::string out;
        if (batch.empty()) {
          out = ": heartbeat\n\n";
        } else {
          for (const auto& event : batch) out += events::sse_message(event);
          *after = batch.back().id;
        }
        return sink.write(out.data(), out.size());
      });
}

void serve_file(Server& server, const httplib::Request& req, httplib::Response& res) {
  namespace fs = std::filesystem;
  // Whatever is refused reads as missing, so the answer never tells which
  // paths exist outside the allowed places.
  const auto not_found = [&res] { res.status = 404; };
  const auto requested = fs::path(req.get_param_value("path")).lexically_normal();
  if (requested.empty() || !requested.is_absolute()) return not_found();
  std::error_code ec;
  const auto canonical = fs::canonical(requested, ec);
  if (ec) return not_found();
  if (!fs::is_regular_file(canonical, ec) || !server.routes.file_allowed || !server.routes.file_allowed(requested, canonical)) {
    return not_found();
  }
  const auto size = fs::file_size(canonical, ec);
  auto stream = std::make_shared<std::ifstream>(canonical, std::ios::binary);
  if (ec || !*stream) return not_found();
  std::array<char, 64> head{};
  stream->read(head.data(), head.size());
  const auto head_size = static_cast<std::size_t>(stream->gcount());
  stream->clear();
  const auto type = std::string(file_media_type(canonical, std::string_view(head.data(), head_size)));
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("Cache-Control", "no-cache");
  // Ranges are decided here; the HTTP library's own handling would trust ends
  // past the file and answer any number of overlapping pieces.
  const auto range = ranges::plan(req.get_header_value("Range"), size);
  const_cast<httplib::Request&>(req).ranges.clear();
  std::uint64_t first = 0, length = size;
  if (range.answer == ranges::Answer::Unsatisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  if (range.answer == ranges::Answer::Partial) {
    first = range.first;
    length = range.last - range.first + 1;
    res.status = 206;
    res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
  }
  res.set_content_provider(
      static_cast<std::size_t>(length), type,
      [stream, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::array<char, 64 * 1024> buffer{};
        stream->seekg(static_cast<std::streamoff>(first + offset));
        while (length > 0) {
          const auto want = std::min(length, buffer.size());
          stream->read(buffer.data(), static_cast<std::streamsize>(want));
          const auto got = static_cast<std::size_t>(stream->gcount());
          if (got == 0) return false;  // the file shrank under us
          if (!sink.write(buffer.data(), got)) return false;
          length -= got;
        }
        return true;
      });
}

// The HTTP library binds with SO_REUSEPORT, which would let a second instance
// share a port; probe with a plain socket first so "taken" means taken.
bool port_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Host, session and origin checks, and the one-time launch address.
httplib::Server::HandlerResponse admit(Server& server, const httplib::Request& req, httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  if (!host_allowed(req.get_header_value("Host"), server.port)) {
    forbid(res);
    return httplib::Server::HandlerResponse::Handled;
  }
  const bool read = req.method == "GET" || req.method == "HEAD";
  if (read && req.has_param("token")) {
    // The launch URL is printed and may linger in a history or a log: it
    // admits one visit, and it is not the session secret itself.
    if (!secrets_equal(req.get_param_value("token"), server.launch_token) || server.launch_used.exchange(true)) {
      forbid(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    res.set_header("Set-Cookie",
                   std::string(kSessionCookie) + "=" + server.secret + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_redirect(req.path.empty() ? "/" : req.path, 303);
    return httplib::Server::HandlerResponse::Handled;
  }
  const auto cookie = cookie_value(req.get_header_value("Cookie"), kSessionCookie);
  if (!cookie || !secrets_equal(*cookie, server.secret)) {
    forbid(res);
    return httplib::Server::HandlerResponse::Handled;
  }
  if (req.method == "POST") {
    if (!origin_allowed(req.get_header_value("Origin"), server.port)) {
      forbid(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!req.path.starts_with("/ipc/")) {
      res.status = 405;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }
  if (!read) {
    res.status = 405;
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace

bool host_allowed(std::string_view host, std::uint16_t port) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto name = host.substr(0, colon);
  return port_matches(host.substr(colon + 1), port) && (name == "127.0.0.1" || name == "localhost");
}

bool origin_allowed(std::string_view origin, std::uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  return host_allowed(origin.substr(kScheme.size()), port);
}

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    auto next = header.find(';', pos);
    if (next == std::string_view::npos) next = header.size();
    const auto item = trim(header.substr(pos, next - pos));
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && trim(item.substr(0, eq)) == name) return trim(item.substr(eq + 1));
    pos = next + 1;
  }
  return std::nullopt;
}

bool secrets_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool accepts_brotli(std::string_view header) {
  std::size_t pos = 0;
  while (pos <= header.size()) {
    auto next = header.find(',', pos);
    if (next == std::string_view::npos) next = header.size();
    auto item = header.substr(pos, next - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const auto semi = item.find(';');
    auto coding = item.substr(0, semi);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (coding == "br") {
      if (semi == std::string_view::npos) return true;
      auto params = item.substr(semi + 1);
      const auto q = params.find("q=");
      if (q == std::string_view::npos) return true;
      auto qv = params.substr(q + 2);
      // "q=0", "q=0.0", "q=0.000" refuse the coding.
      return qv.find_first_not_of("0. ") != std::string_view::npos && !qv.starts_with(' ');
    }
    pos = next + 1;
  }
  return false;
}

std::string content_security_policy() {
  std::string scripts = "'self'";
  for (const auto hash : lib::embedded::script_hashes()) {
    scripts += ' ';
    scripts += hash;
  }
  // Styles: the page sets element styles from script (CSSOM), which a policy
  // without 'unsafe-inline' still allows; the built page has no inline <style>.
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self'; img-src 'self' data: blob:; media-src 'self' data: blob:; font-src 'self' data:; "
         "connect-src 'self'; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; "
         "form-action 'self'; frame-ancestors 'none'";
}

std::string_view file_media_type(const std::filesystem::path& path, std::string_view head) {
  auto ext = path.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".mp4", "video/mp4"},        {".m4v", "video/mp4"},         {".mov", "video/quicktime"},
      {".webm", "video/webm"},      {".mkv", "video/x-matroska"},  {".avi", "video/x-msvideo"},
      {".mp3", "audio/mpeg"},       {".m4a", "audio/mp4"},         {".aac", "audio/aac"},
      {".wav", "audio/wav"},        {".ogg", "audio/ogg"},         {".opus", "audio/ogg"},
      {".flac", "audio/flac"},      {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".svg", "image/svg+xml"},    {".bmp", "image/bmp"},         {".ttf", "font/ttf"},
      {".otf", "font/otf"},         {".ttc", "font/collection"},   {".woff", "font/woff"},
      {".woff2", "font/woff2"},     {".json", "application/json"}, {".srt", "application/x-subrip"},
      {".vtt", "text/vtt"},         {".txt", "text/plain"},
  };
  for (const auto& entry : kTypes) {
    if (entry.ext == ext) return entry.type;
  }
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
  const auto sniffed = lib::mime::sniff(bytes);
  return sniffed.empty() ? std::string_view("application/octet-stream") : sniffed;
}

ServerHandle start(Routes routes, std::uint16_t preferred_port) {
  if (!routes.events) return nullptr;
  ServerHandle server(new Server);
  auto* raw = server.get();
  raw->routes = std::move(routes);
  raw->secret = random_secret();
  raw->launch_token = random_secret();
  raw->http.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  raw->http.set_keep_alive_max_count(100000);
  // Headers and body go out as separate writes; without this every reply
  // waits for the peer's delayed acknowledgement (about 40 ms).
  raw->http.set_tcp_nodelay(true);
  raw->http.set_payload_max_length(64u * 1024 * 1024);
  raw->http.set_pre_routing_handler(
      [raw](const httplib::Request& req, httplib::Response& res) { return admit(*raw, req, res); });
  raw->http.Post(R"(/ipc/(.+))", [raw](const httplib::Request& req, httplib::Response& res) { serve_ipc(*raw, req, res); });
  raw->http.Get("/events", [raw](const httplib::Request& req, httplib::Response& res) { serve_events(*raw, req, res); });
  raw->http.Get("/file", [raw](const httplib::Request& req, httplib::Response& res) { serve_file(*raw, req, res); });
  raw->http.Get(".*", serve_embedded);

  bool bound = false;
  for (int i = 0; i < kPortAttempts && !bound; ++i) {
    const int candidate = preferred_port + i;
    if (candidate > 65535) break;
    if (port_free(candidate) && raw->http.bind_to_port("127.0.0.1", candidate)) {
      raw->port = static_cast<std::uint16_t>(candidate);
      bound = true;
    }
  }
  if (!bound) return nullptr;
  raw->thread = std::thread([raw] { raw->http.listen_after_bind(); });
  // A stop before the accept loop runs would be lost; wait for it to start.
  while (!raw->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server;
}

std::uint16_t port(const Server& server) { return server.port; }

std::string base_url(const Server& server) { return "http://127.0.0.1:" + std::to_string(server.port) + "/"; }

std::string launch_url(const Server& server) { return base_url(server) + "?token=" + server.launch_token; }

const std::string& secret(const Server& server) { return server.secret; }

void wait(Server& server) {
  if (server.thread.joinable()) server.thread.join();
}

void stop(Server& server) {
  server.stopping = true;
  if (server.routes.events) events::wake(*server.routes.events);
  server.http.stop();
  if (server.thread.joinable() && server.thread.get_id() != std::this_thread::get_id()) server.thread.join();
}

}  // namespace platform::shell
