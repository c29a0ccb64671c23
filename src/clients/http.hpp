#pragma once
// A blocking HTTP client for the model clients and the asset downloads, on libcurl.
//
// `send` returns once the final answer's status and headers are in (or the
// exchange failed without an answer); the body is then read line by line with
// `Response::next_line`, whole with `Response::read_all`, or as it arrives with
// `Response::next_chunk`. Every wait polls a
// stop test at least every 100 ms, so a cancel is noticed even while the server
// stays silent. Timeouts: connecting, silence (no byte for that long) and an
// optional deadline for the whole exchange.
//
// An `Agent` is shared by any number of threads; it keeps finished connections
// for reuse. Requests that carry a secret go only to https, or to plain http on
// a loopback address; a redirect keeps the scheme's rule and libcurl drops the
// Authorization header when a redirect leaves the host. A request may also
// refuse every redirect that leaves its host (a body it must not resend there).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace clients::http {

using Millis = std::chrono::milliseconds;

struct Timeouts {
  Millis connect{30'000};
  Millis silence{300'000};
  std::optional<Millis> deadline;  // the whole exchange, body included
};

struct Lanes;  // idle transfers with their open connections

class Agent {
 public:
  // `trusted_ca`: the only certificate authority an https server may chain
  // to, in place of the system's (tests' own servers); empty: the system's.
  explicit Agent(Timeouts timeouts = {}, std::filesystem::path trusted_ca = {});
  const Timeouts& timeouts() const { return timeouts_; }
  const std::filesystem::path& trusted_ca() const { return trusted_ca_; }
  std::shared_ptr<Lanes> lanes() const { return lanes_; }

 private:
  Timeouts timeouts_;
  std::filesystem::path trusted_ca_;
  std::shared_ptr<Lanes> lanes_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool carries_secret = false;         // an Authorization header the rules above protect
  // A redirect to another host or port is not followed: it becomes the answer
  // (its status and headers; reading its body fails with the refusal's words).
  bool same_host_only = false;
  std::optional<Millis> deadline;      // replaces the agent's for this request
  // The most body bytes taken from the answer; past them the transfer ends
  // and reading fails (`Response::over_limit`). None: unbounded.
  std::optional<std::uint64_t> max_body_bytes;
};

// The lower-case scheme of an absolute URL, or the URL parser's words for why it is not one.
std::expected<std::string, std::string> url_scheme(std::string_view url);

// True for https, and for http whose host is 127.0.0.1, ::1 or localhost.
bool may_carry_secret(std::string_view url);

// "host:port" of an absolute URL, the host in lower case and the port the
// scheme's default when none is written; none when it is not one.
std::optional<std::string> host_and_port(std::string_view url);

// "scheme://host[:port]" of an absolute http or https URL, in lower case and
// with the port only when one is written; none for anything else.
std::optional<std::string> web_origin(std::string_view url);

// Returns true to stop waiting (a cancelled operation).
using StopTest = std::function<bool()>;

struct Line {
  enum class Kind { Text, End, Stopped, Error };
  Kind kind = Kind::End;
  std::string text;  // the line without "\n" and one "\r" before it; the error's words for Error
};

// A source of body lines: a response's `next_line` with its stop test bound,
// or lines from memory in tests.
using NextLine = std::function<Line()>;

enum class Chunk {
  Data,     // bytes were handed out
  End,      // the body ended completely
  Cut,      // the connection closed before the announced length
  Stopped,  // the stop test ended the wait
  Stalled,  // nothing arrived for the silence timeout
  Error,    // the transfer failed: `Response::failure_text` says why
};

struct Transfer;

class Response {
 public:
  explicit Response(std::unique_ptr<Transfer> transfer);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  long status() const;
  // The final answer's reason phrase ("Not Found"); empty when it sent none.
  const std::string& reason() const;
  // The value of a header by case-insensitive name; the last one when repeated.
  std::optional<std::string> header(std::string_view name) const;

  Line next_line(const StopTest& stop);
  // The body bytes received since the last call, swapped into `chunk` (whose
  // capacity is kept for reuse); waits for some when none are in.
  Chunk next_chunk(const StopTest& stop, std::string& chunk);
  // The rest of the body; the transfer's error text when it cannot be read whole.
  std::optional<std::string> read_all(const StopTest& stop);
  // libcurl's words for a failed transfer.
  std::string failure_text() const;
  // The body passed the request's `max_body_bytes` and reading stopped there.
  bool over_limit() const;
  // The rest of the body, or the transfer's words for why it could not be read whole.
  std::expected<std::string, std::string> read_body(const StopTest& stop);

 private:
  std::unique_ptr<Transfer> transfer_;
};

// The exchange failed before an answer arrived: libcurl's words for it.
struct TransportFailure {
  std::string text;
  bool stopped = false;  // the stop test ended the wait
};

std::expected<Response, TransportFailure> send(const Agent& agent, Request request, const StopTest& stop);

}  // namespace clients::http
