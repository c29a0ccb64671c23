#include "platform/shell/server.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <thread>

#include "lib/embedded.hpp"

namespace platform::shell {

struct Server {
  httplib::Server http;
  std::uint16_t port = 0;
  std::thread thread;
};

void ServerDeleter::operator()(Server* server) const {
  if (!server) return;
  stop(*server);
  delete server;
}

bool host_allowed(std::string_view host, std::uint16_t port) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto name = host.substr(0, colon);
  const auto port_text = host.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || value != port) return false;
  return name == "127.0.0.1" || name == "localhost";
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

namespace {

void serve_embedded(const httplib::Request& req, httplib::Response& res) {
  const auto* file = lib::embedded::resolve(req.path);
  if (!file) {
    res.status = 404;
    return;
  }
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Vary", "Accept-Encoding");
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

}  // namespace

ServerHandle start(std::uint16_t preferred_port) {
  ServerHandle server(new Server);
  auto* raw = server.get();
  raw->http.set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) {
    if (!host_allowed(req.get_header_value("Host"), raw->port)) {
      res.status = 403;
      res.set_content("forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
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

void wait(Server& server) {
  if (server.thread.joinable()) server.thread.join();
}

void stop(Server& server) {
  server.http.stop();
  if (server.thread.joinable() && server.thread.get_id() != std::this_thread::get_id()) server.thread.join();
}

}  // namespace platform::shell
