#pragma once
// The loopback HTTP server that carries the interface: embedded files now,
// commands and events as the shell grows.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::shell {

inline constexpr std::uint16_t kDefaultPort = 1420;
inline constexpr int kPortAttempts = 50;

struct Server;

struct ServerDeleter {
  void operator()(Server* server) const;
};
using ServerHandle = std::unique_ptr<Server, ServerDeleter>;

// Binds 127.0.0.1 on the preferred port, else the next free one, and starts
// serving on a background thread. Nothing when no port could be bound.
ServerHandle start(std::uint16_t preferred_port = kDefaultPort);

std::uint16_t port(const Server& server);
std::string base_url(const Server& server);

// Blocks until the server stops.
void wait(Server& server);
void stop(Server& server);

// True when the Host header names this server: 127.0.0.1 or localhost with our port.
bool host_allowed(std::string_view host_header, std::uint16_t port);

// True when the client accepts brotli ("br" in Accept-Encoding with q > 0).
bool accepts_brotli(std::string_view accept_encoding);

}  // namespace platform::shell
