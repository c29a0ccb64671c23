#include "platform/shell/server.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>

#include "platform/shell/embedded.hpp"
#include "platform/shell/mime.hpp"
#include "platform/shell/connections.hpp"
#include "platform/shell/ranges.hpp"

namespace platform::shell {

namespace {

// The stop flag of the event stream the current worker serves.
thread_local const std::atomic<bool>* t_stream_stop = nullptr;
// Set when the current request was refused before its body was read: the
// connection cannot carry another request.
thread_local bool t_close_connection = false;

// The HTTP library parses requests, routes them and writes replies; the
// connections themselves are ours (see connections.hpp).
class Http : public httplib::Server {
 public:
  // Serves one request of `stream`; true when the connection stays open.
  bool serve(httplib::Stream& stream) {
    bool closed = false;
    t_close_connection = false;
    return process_request(stream, false, closed, nullptr) && !closed && !t_close_connection;
  }
  // Replies with a body provider are written while this holds a socket.
  void set_open(bool open, int socket) { svr_sock_ = open ? socket : INVALID_SOCKET; }
};

}  // namespace

struct Server {
  Http http;
  Routes routes;
  connections::ListenerHandle listener;
  std::uint16_t port = 0;
  std::string secret;        // the session cookie's value
  std::string page_secret;   // held by the page, sent with every call
  // Launch tokens not yet used, each good for one visit of its launch URL:
  // the first one printed at start, the others handed to later starts.
  std::mutex launch_mutex;
  std::string first_launch_token;
  std::deque<std::string> launch_tokens;
  std::atomic<bool> stopping{false};
};

void ServerDeleter::operator()(Server* server) const {
  if (!server) return;
  stop(*server);
  delete server;
}

namespace {

constexpr auto kHeartbeat = std::chrono::seconds(15);

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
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

// A request refused by the admission checks; its body, if any, stays unread.
httplib::Server::HandlerResponse refuse(httplib::Response& res, int status, std::string json_text = {}) {
  res.status = status;
  if (status == 403) res.set_content("forbidden", "text/plain");
  if (!json_text.empty()) res.set_content(std::move(json_text), "application/json");
  res.set_header("Connection", "close");
  t_close_connection = true;
  return httplib::Server::HandlerResponse::Handled;
}

void serve_embedded(const Server& server, const httplib::Request& req, httplib::Response& res) {
  const auto* file = platform::shell::embedded::resolve(req.path);
  if (!file) {
    res.status = 404;
    return;
  }
  res.set_header("Vary", "Accept-Encoding");
  // The policy governs documents; it is several kilobytes, so no other reply carries it.
  if (file->mime.starts_with("text/html")) {
    const auto origin = server.routes.image_origin ? server.routes.image_origin() : std::nullopt;
    res.set_header("Content-Security-Policy", content_security_policy(origin.value_or("")));
  }
  // Kept scripts are also kept compiled by the web view, which starts the
  // interface sooner on every later load.
  res.set_header("Cache-Control", std::string(embedded_cache_control(file->path)));
  res.set_header("ETag", std::string(file->etag));
  if (etag_matches(req.get_header_value("If-None-Match"), file->etag)) {
    res.status = 304;
    return;
  }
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
  auto bytes = platform::shell::embedded::decompress(*file);
  if (!bytes) {
    res.status = 500;
    return;
  }
  res.set_content(std::move(*bytes), std::string(file->mime));
}

void serve_ipc(Server& server, const httplib::Request& req, httplib::Response& res) {
  // A reply crosses the loopback interface only, where compressing it costs
  // far more than it saves: brotli at the library's quality takes seconds
  // over the megabytes of a long transcript. Without the header the library
  // sends the body as it is.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  auto command = req.matches[1].str();
  if (command.find('%') != std::string::npos) command = platform::shell::embedded::percent_decode(command);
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
  // An id that does not read is one we never sent.
  return ec == std::errc{} && end == text.data() + text.size() ? value : UINT64_MAX;
}

void serve_events(Server& server, const httplib::Request& req, httplib::Response& res) {
  auto& hub = *server.routes.events;
  // A reconnecting client resumes after the last event it saw; a new one
  // starts with the events emitted from now on. One whose events are no
  // longer all kept is told to reload its state ("resync") and goes on from now.
  const auto resume = req.get_header_value("Last-Event-ID");
  std::string hello = "retry: 1000\n: connected\n\n";
  std::uint64_t start = events::last_id(hub);
  if (!resume.empty()) {
    const auto plan = events::resume_after(hub, parse_event_id(resume));
    start = plan.after;
    if (plan.lost) hello += events::sse_message(events::resync(plan.after));
  }
  auto after = std::make_shared<std::uint64_t>(start);
  auto greeting = std::make_shared<std::string>(std::move(hello));
  // A stream served outside the stream workers still ends with the server.
  const std::atomic<bool>* stop = t_stream_stop ? t_stream_stop : &server.stopping;
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream", [&server, &hub, after, greeting, stop](std::size_t, httplib::DataSink& sink) {
        if (!greeting->empty()) {
          const auto hello = std::exchange(*greeting, std::string());
          return sink.write(hello.data(), hello.size());
        }
        auto batch = events::wait_since(hub, *after, kHeartbeat, stop);
        if (server.stopping || *stop || events::is_closed(hub)) {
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

constexpr std::string_view kStoragePath = "/storage";

// Everything past the interface's own files needs the page secret.
bool needs_page_secret(std::string_view path) {
  return path.starts_with("/ipc/") || path == "/events" || path == "/file" || path == kStoragePath;
}

// Commands and the kept storage carry the page secret in a header; a stream
// or a file, which the page may open without headers, in the header or the query.
bool carries_page_secret(const Server& server, const httplib::Request& req) {
  if (secrets_equal(req.get_header_value(std::string(kSecretHeader).c_str()), server.page_secret)) return true;
  return (req.path == "/events" || req.path == "/file") &&
         secrets_equal(req.get_param_value(std::string(kSecretParam).c_str()), server.page_secret);
}

void serve_storage(Server& server, const httplib::Request& req, httplib::Response& res) {
  const bool read = req.method != "POST";  // GET or HEAD
  if (read ? !server.routes.kept_storage : !server.routes.keep_storage) {
    res.status = 404;
    return;
  }
  auto reply = read ? server.routes.kept_storage() : server.routes.keep_storage(req.body);
  res.status = reply.status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(reply.body), "application/json");
}

// A command's body is bounded by what the command can need, and refused
// before it is read: its length must be declared.
httplib::Server::HandlerResponse admit_body(const Server& server, const httplib::Request& req, httplib::Response& res) {
  if (req.has_header("Transfer-Encoding")) return refuse(res, 411);
  std::size_t limit = kMaxStorageChangeBytes;
  if (req.path != kStoragePath) {
    auto command = req.path.substr(std::string_view("/ipc/").size());
    if (command.find('%') != std::string::npos) command = platform::shell::embedded::percent_decode(command);
    limit = std::min(server.routes.body_limit ? server.routes.body_limit(command) : kMaxBodyBytes, kMaxBodyBytes);
  }
  // Without a declared length the body would be read until the peer closes.
  if (!req.has_header("Content-Length")) return refuse(res, 411);
  const auto declared = req.get_header_value("Content-Length");
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (ec != std::errc{} || end != declared.data() + declared.size()) return refuse(res, 400);
  if (length > limit) {
    // The page shows a refused call's text as it shows the framework's own.
    return refuse(res, 413, fmt::format(R"("the arguments are {} bytes, more than the {} this command takes")", length, limit));
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

// Whether `token` is an unused launch token; it is used up by this visit.
bool take_launch_token(Server& server, std::string_view token) {
  std::lock_guard hold(server.launch_mutex);
  auto match = server.launch_tokens.end();
  // Every token is compared, so the time taken tells nothing of which matched.
  for (auto it = server.launch_tokens.begin(); it != server.launch_tokens.end(); ++it)
    if (secrets_equal(token, *it)) match = it;
  if (match == server.launch_tokens.end()) return false;
  server.launch_tokens.erase(match);
  return true;
}

// Host, session and origin checks, and the one-time launch address.
httplib::Server::HandlerResponse admit(Server& server, const httplib::Request& req, httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  if (!host_allowed(req.get_header_value("Host"), server.port)) {
    return refuse(res, 403);
  }
  const bool read = req.method == "GET" || req.method == "HEAD";
  if (read && req.has_param("token")) {
    // The launch URL is printed and may linger in a history or a log: it
    // admits one visit, and it is not the session secret itself.
    if (!take_launch_token(server, req.get_param_value("token"))) return refuse(res, 403);
    res.set_header("Set-Cookie",
                   std::string(kSessionCookie) + "=" + server.secret + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_redirect((req.path.empty() ? std::string("/") : req.path) + std::string(kLaunchFragment) + server.page_secret, 303);
    return httplib::Server::HandlerResponse::Handled;
  }
  const auto cookie = cookie_value(req.get_header_value("Cookie"), kSessionCookie);
  if (!cookie || !secrets_equal(*cookie, server.secret)) {
    return refuse(res, 403);
  }
  if (needs_page_secret(req.path) && !carries_page_secret(server, req)) {
    return refuse(res, 403);
  }
  if (req.method == "POST") {
    if (!origin_allowed(req.get_header_value("Origin"), server.port)) {
      return refuse(res, 403);
    }
    if (!req.path.starts_with("/ipc/") && req.path != kStoragePath) {
      return refuse(res, 405);
    }
    return admit_body(server, req, res);
  }
  if (!read) {
    return refuse(res, 405);
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

// The value of one header in a raw request head.
std::optional<std::string_view> head_header(std::string_view head, std::string_view name) {
  for (auto rest = head.substr(head.find('\n') + 1); !rest.empty();) {
    const auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && ascii_iequals(trim(line.substr(0, colon)), name)) return trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

// Whether a complete request head opens an event stream of our session; only
// those go to the stream workers, so a stranger cannot end the page's stream.
bool opens_event_stream(const Server& server, std::string_view head) {
  constexpr std::string_view kLine = "GET /events";
  if (!head.starts_with(kLine) || head.size() == kLine.size() || (head[kLine.size()] != ' ' && head[kLine.size()] != '?')) {
    return false;
  }
  const auto cookie_header = head_header(head, "cookie");
  const auto cookie = cookie_header ? cookie_value(*cookie_header, kSessionCookie) : std::nullopt;
  if (!cookie || !secrets_equal(*cookie, server.secret)) return false;
  if (const auto header = head_header(head, kSecretHeader); header && secrets_equal(*header, server.page_secret)) return true;
  const auto line = head.substr(0, head.find('\n'));
  const auto query_start = line.find('?');
  if (query_start == std::string_view::npos) return false;
  const auto query_end = line.find(' ', query_start);
  httplib::Params params;
  httplib::detail::parse_query_text(std::string(line.substr(query_start + 1, query_end - query_start - 1)), params);
  const auto it = params.find(std::string(kSecretParam));
  return it != params.end() && secrets_equal(it->second, server.page_secret);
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

bool etag_matches(std::string_view header, std::string_view etag) {
  const auto opaque = [](std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; };
  if (etag.empty()) return false;
  std::size_t pos = 0;
  while (pos < header.size()) {
    auto next = header.find(',', pos);
    if (next == std::string_view::npos) next = header.size();
    const auto item = trim(header.substr(pos, next - pos));
    if (item == "*" || (!item.empty() && opaque(item) == opaque(etag))) return true;
    pos = next + 1;
  }
  return false;
}

std::string_view embedded_cache_control(std::string_view file_path) {
  if (file_path.starts_with("/assets/")) return "max-age=31536000, immutable";
  return "no-cache";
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

// "http(s)://" and host characters only: nothing that could end a source
// list or add a directive.
bool plain_web_origin(std::string_view origin) {
  if (!origin.starts_with("http://") && !origin.starts_with("https://")) return false;
  const auto rest = origin.substr(origin.find("//") + 2);
  return !rest.empty() && rest.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-:[]") == std::string_view::npos;
}

std::string content_security_policy(std::string_view image_origin) {
  std::string images = "'self' data: blob:";
  if (plain_web_origin(image_origin)) {
    images += ' ';
    images += image_origin;
  }
  std::string scripts = "'self'";
  for (const auto hash : platform::shell::embedded::script_hashes()) {
    scripts += ' ';
    scripts += hash;
  }
  // Styles: the page sets element styles from script (CSSOM), which a policy
  // without 'unsafe-inline' still allows; the built page has no inline <style>.
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self'; img-src " + images + "; media-src 'self' data: blob:; font-src 'self' data:; "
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
  const auto sniffed = platform::shell::mime::sniff(bytes);
  return sniffed.empty() ? std::string_view("application/octet-stream") : sniffed;
}

ServerHandle start(Routes routes, std::uint16_t preferred_port, const Limits& limits) {
  if (!routes.events) return nullptr;
  auto listener = connections::bind(preferred_port, kPortAttempts, limits);
  if (!listener) return nullptr;
  ServerHandle server(new Server);
  auto* raw = server.get();
  raw->routes = std::move(routes);
  raw->secret = random_secret();
  raw->page_secret = random_secret();
  raw->first_launch_token = random_secret();
  raw->launch_tokens.push_back(raw->first_launch_token);
  raw->port = connections::port(*listener);
  raw->listener = std::move(listener);
  raw->http.set_payload_max_length(kMaxBodyBytes);
  raw->http.set_pre_routing_handler(
      [raw](const httplib::Request& req, httplib::Response& res) { return admit(*raw, req, res); });
  raw->http.Post(R"(/ipc/(.+))", [raw](const httplib::Request& req, httplib::Response& res) { serve_ipc(*raw, req, res); });
  raw->http.Get("/events", [raw](const httplib::Request& req, httplib::Response& res) { serve_events(*raw, req, res); });
  raw->http.Get("/file", [raw](const httplib::Request& req, httplib::Response& res) { serve_file(*raw, req, res); });
  const auto storage = [raw](const httplib::Request& req, httplib::Response& res) { serve_storage(*raw, req, res); };
  raw->http.Get(std::string(kStoragePath), storage);
  raw->http.Post(std::string(kStoragePath), storage);
  raw->http.Get(".*", [raw](const httplib::Request& req, httplib::Response& res) { serve_embedded(*raw, req, res); });
  raw->http.set_open(true, connections::socket(*raw->listener));

  connections::Handlers handlers;
  handlers.serve = [raw](connections::Connection& conn) { return raw->http.serve(conn); };
  handlers.is_stream = [raw](std::string_view head) { return opens_event_stream(*raw, head); };
  handlers.serve_stream = [raw](connections::Connection& conn, const std::atomic<bool>& stop) {
    t_stream_stop = &stop;
    raw->http.serve(conn);
    t_stream_stop = nullptr;
  };
  handlers.wake_streams = [raw] { events::wake(*raw->routes.events); };
  connections::run(*raw->listener, std::move(handlers));
  return server;
}

std::uint16_t port(const Server& server) { return server.port; }

std::string base_url(const Server& server) { return "http://127.0.0.1:" + std::to_string(server.port) + "/"; }

std::string launch_url(const Server& server) { return base_url(server) + "?token=" + server.first_launch_token; }

std::string new_launch_url(Server& server) {
  auto token = random_secret();
  std::lock_guard hold(server.launch_mutex);
  if (server.launch_tokens.size() >= kMaxLaunchTokens) server.launch_tokens.pop_front();
  server.launch_tokens.push_back(token);
  return base_url(server) + "?token=" + token;
}

const std::string& secret(const Server& server) { return server.secret; }

const std::string& page_secret(const Server& server) { return server.page_secret; }

void wait(Server& server) { connections::wait(*server.listener); }

void stop(Server& server) {
  server.stopping = true;
  // Replies still being written end at their next chunk.
  server.http.set_open(false, -1);
  if (server.routes.events) events::wake(*server.routes.events);
  connections::stop(*server.listener);
}

}  // namespace platform::shell
