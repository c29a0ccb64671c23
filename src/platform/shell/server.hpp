#pragma once
// The loopback HTTP server that carries the interface:
//   GET  /...            the embedded interface files
//   POST /ipc/<command>  a command call; body = JSON object of arguments (empty = {});
//                        200 + JSON result, or 400 + the error value as JSON
//   GET  /events         Server-Sent Events: "id: <seq>" + "data: {"event":..,"payload":..}",
//                        resumes after Last-Event-ID, ": heartbeat" comments while idle
//   GET  /file?path=...  a local file (Range, MIME types) when the scope admits it
//   GET  /storage        the choices the page keeps in its web storage, kept again here
//   POST /storage        body = JSON object of changed keys; 200 + {"revision":N}
// Every request needs the per-launch session cookie, which the one-time launch
// URL ("/?token=<launch token>") sets; Host must name this server and a POST must
// come from our own origin. Anything else is refused with 403.
// Cookies are not tied to a port, so any other server on this computer may be
// sent ours: the cookie alone opens only the interface's files. Commands, the
// event stream and local files also need the page secret, which the launch
// answer gives only to the page (in the fragment of its redirect,
// "#session=<page secret>", which a browser never sends anywhere). Commands
// carry it in the X-Brolvek-Secret header; the event stream and local files,
// which a browser may fetch without our headers, in that header or the
// "secret" query parameter. The kept storage wants the header.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/connections.hpp"
#include "platform/shell/events.hpp"

namespace platform::shell {

inline constexpr std::uint16_t kDefaultPort = 1420;
inline constexpr int kPortAttempts = 50;
inline constexpr std::string_view kSessionCookie = "brolvek_session";
inline constexpr std::string_view kSecretHeader = "X-Brolvek-Secret";
inline constexpr std::string_view kSecretParam = "secret";
inline constexpr std::string_view kLaunchFragment = "#session=";
// No request body is ever larger than this.
inline constexpr std::size_t kMaxBodyBytes = 16u * 1024 * 1024;
// A change of the kept storage is a few small texts.
inline constexpr std::size_t kMaxStorageChangeBytes = 256u * 1024;

struct IpcReply {
  int status = 200;
  std::string body;  // JSON text
};

struct Routes {
  // Runs one command call; `command` is already percent-decoded.
  std::function<IpcReply(const std::string& command, const std::string& body)> ipc;
  // The largest body a command's call may have; a larger one is refused
  // before it is read. Unset: kMaxBodyBytes for every command.
  std::function<std::size_t(std::string_view command)> body_limit;
  // Whether an existing regular file may be served: the path as the page
  // asked for it (absolute, lexically normal) and its canonical form.
  std::function<bool(const std::filesystem::path& requested, const std::filesystem::path& canonical)> file_allowed;
  // A remote origin ("scheme://host[:port]") whose images the page may
  // show, asked for on every document; unset or none: no remote images.
  std::function<std::optional<std::string>()> image_origin;
  // The choices the page keeps, kept again beside its storage: their JSON
  // text, and a change laid over them. Unset: not found.
  std::function<IpcReply()> kept_storage;
  std::function<IpcReply(const std::string& change)> keep_storage;
  events::Hub* events = nullptr;  // required
};

struct Server;

struct ServerDeleter {
  void operator()(Server* server) const;
};
using ServerHandle = std::unique_ptr<Server, ServerDeleter>;

using Limits = connections::Limits;

// Binds 127.0.0.1 on the preferred port, else the next free one, and starts
// serving on background threads. Nothing when no port could be bound.
ServerHandle start(Routes routes, std::uint16_t preferred_port = kDefaultPort, const Limits& limits = {});

std::uint16_t port(const Server& server);
std::string base_url(const Server& server);
// The launch address, good for one visit: base_url + "?token=<launch token>".
std::string launch_url(const Server& server);
// Another launch address, good for one visit, for a later start that finds
// this server running; the oldest unused ones lapse past kMaxLaunchTokens.
inline constexpr std::size_t kMaxLaunchTokens = 8;
std::string new_launch_url(Server& server);
// The session cookie's value.
const std::string& secret(const Server& server);
// The page secret that commands, the event stream and local files need.
const std::string& page_secret(const Server& server);

// Blocks until the server stops.
void wait(Server& server);
void stop(Server& server);

// True when the Host header names this server: 127.0.0.1 or localhost with our port.
bool host_allowed(std::string_view host_header, std::uint16_t port);

// True when the Origin header is this server's own origin.
bool origin_allowed(std::string_view origin_header, std::uint16_t port);

// The value of one cookie in a Cookie header, if present.
std::optional<std::string_view> cookie_value(std::string_view cookie_header, std::string_view name);

// Compares two secrets in time that does not depend on where they differ.
bool secrets_equal(std::string_view a, std::string_view b);

// True when the client accepts brotli ("br" in Accept-Encoding with q > 0).
bool accepts_brotli(std::string_view accept_encoding);

// True when an If-None-Match header names `etag` (weak comparison) or is "*".
bool etag_matches(std::string_view if_none_match, std::string_view etag);

// The Cache-Control of an embedded interface file: files whose names carry a
// hash of their content never change under their name and are kept for good;
// the rest (the entry document, its first script, the fonts) are asked again
// each time and answered "304 Not Modified" while they are unchanged.
std::string_view embedded_cache_control(std::string_view file_path);

// The Content-Security-Policy of the interface's documents; `image_origin`
// is added to the image sources when it is a plain web origin.
std::string content_security_policy(std::string_view image_origin = {});

// Content type of a served local file: by extension, else by its first bytes.
std::string_view file_media_type(const std::filesystem::path& path, std::string_view head);

}  // namespace platform::shell
