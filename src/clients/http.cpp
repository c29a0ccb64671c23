/*
 * Sends HTTP requests through libcurl and lets the caller read the answer as lines, chunks or one
 * body, with a stop test asked between short waits. send takes a Lane from the agent's pool, sets
 * up a Transfer and drives it until the answer's headers are in; the Response then drives the same
 * Transfer whenever it needs more bytes. The callbacks on_header and on_body run inside drive, on
 * the caller's thread, so no lock guards the Transfer's fields. Destroying the Transfer gives the
 * lane back. The URL helpers work out origins, redirect targets and where a secret may go.
 */
#include "clients/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace clients::http {

namespace {

// Upper bound of one poll, and so about how long a stop request can go unnoticed.
constexpr int kPollMillis = 100;
constexpr std::size_t kIdleLanesKept = 16;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// `lower_name` must already be lower case; only the request's side is folded.
bool has_header(const Request& request, std::string_view lower_name) {
  return std::ranges::any_of(request.headers, [&](const auto& header) { return lower(header.first) == lower_name; });
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A parsed URL that frees itself.
struct ParsedUrl {
  CURLU* handle = curl_url();
  ParsedUrl() = default;
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;
  ~ParsedUrl() { curl_url_cleanup(handle); }

  // `text` belongs to libcurl until curl_free, so it is copied out first. None also stands for a
  // part the URL does not have.
  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(handle, which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

// Where a Location header leads from `current`: the absolute URL, its
// lower-case host and its port (the scheme's default when none is written).
struct RedirectTarget {
  std::string url;
  std::string host;
  std::string port;
};

std::optional<RedirectTarget> redirect_target(const std::string& current, const std::string& location) {
  ParsedUrl url;
  if (curl_url_set(url.handle, CURLUPART_URL, current.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Set on a parsed URL, a relative reference is resolved against it.
  if (curl_url_set(url.handle, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto absolute = url.part(CURLUPART_URL);
  auto host = url.part(CURLUPART_HOST);
  auto port = url.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!absolute || !host || !port) return std::nullopt;
  return RedirectTarget{std::move(*absolute), lower(*host), std::move(*port)};
}

}  // namespace

// A multi handle with one easy handle: the multi handle keeps the connections
// of finished transfers, so taking a lane again reuses them.
struct Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

struct Lanes {
  std::mutex mutex;
  std::vector<Lane> idle;

  ~Lanes() {
    for (auto& lane : idle) {
      curl_easy_cleanup(lane.easy);
      curl_multi_cleanup(lane.multi);
    }
  }

  Lane take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        // The lane given back last is taken first, as its connections are the least likely to have
        // gone stale.
        Lane lane = idle.back();
        idle.pop_back();
        // The old options still point into a destroyed Transfer; the reset clears them but keeps
        // the connections.
        curl_easy_reset(lane.easy);
        return lane;
      }
    }
    // Made outside the lock. Either handle can be null, which send checks and give_back cleans up.
    return Lane{curl_multi_init(), curl_easy_init()};
  }

  void give_back(Lane lane) {
    if (!lane.multi || !lane.easy) {
      if (lane.easy) curl_easy_cleanup(lane.easy);
      if (lane.multi) curl_multi_cleanup(lane.multi);
      return;
    }
    std::lock_guard lock(mutex);
    if (idle.size() < kIdleLanesKept) {
      idle.push_back(lane);
      return;
    }
    // Past the bound the lane is freed with its connections, so a burst of transfers leaves at
    // most 16 idle.
    curl_easy_cleanup(lane.easy);
    curl_multi_cleanup(lane.multi);
  }
};

Agent::Agent(Timeouts timeouts, std::filesystem::path trusted_ca)
    : timeouts_(timeouts), trusted_ca_(std::move(trusted_ca)), lanes_(std::make_shared<Lanes>()) {
  global_init();
}

// The port is filled in from the scheme, so an https URL on host ABC gives "abc:443" whether or
// not the port is written, and two results can be compared as text.
std::optional<std::string> host_and_port(std::string_view url) {
  ParsedUrl parsed;
  if (curl_url_set(parsed.handle, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto host = parsed.part(CURLUPART_HOST);
  auto port = parsed.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || !port) return std::nullopt;
  return lower(*host) + ":" + *port;
}

std::optional<std::string> web_origin(std::string_view url) {
  ParsedUrl parsed;
  if (curl_url_set(parsed.handle, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = parsed.part(CURLUPART_SCHEME);
  auto host = parsed.part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  const auto s = lower(*scheme);
  if (s != "http" && s != "https") return std::nullopt;
  auto origin = s + "://" + lower(*host);
  // Added only when the URL spells a port out; without the default-port flag libcurl reports none
  // otherwise.
  if (auto port = parsed.part(CURLUPART_PORT)) origin += ":" + *port;
  return origin;
}

std::expected<std::string, std::string> url_scheme(std::string_view url) {
  CURLU* parsed = curl_url();
  const std::string text(url);
  std::expected<std::string, std::string> out = std::unexpected(std::string("not a URL"));
  if (const auto set = curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0); set != CURLUE_OK) {
    out = std::unexpected(std::string(curl_url_strerror(set)));
  } else if (char* scheme = nullptr; curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    out = lower(scheme);
    curl_free(scheme);
  }
  curl_url_cleanup(parsed);
  return out;
}

// False unless the URL parses, names a host and is either https or plain http to one of three
// loopback names. libcurl keeps the brackets around an IPv6 host, so they are part of the
// comparison.
bool may_carry_secret(std::string_view url) {
  CURLU* parsed = curl_url();
  const std::string text(url);
  bool allowed = false;
  if (curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      const auto s = lower(scheme);
      const auto h = lower(host);
      allowed = s == "https" || (s == "http" && (h == "127.0.0.1" || h == "localhost" || h == "[::1]"));
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(parsed);
  return allowed;
}

// One request and its answer. libcurl holds raw pointers to this object, its error buffer, header
// list and request body, so it lives on the heap and must not move while the lane is in use.
// Sharing `lanes` keeps the pool alive even if the agent goes first.
struct Transfer {
  std::shared_ptr<Lanes> lanes;
  Lane lane;
  curl_slist* header_list = nullptr;
  Request request;
  char error_text[CURL_ERROR_SIZE] = {};

  long status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_location = false;
  // Set at the blank line that ends the final answer's headers; body bytes before that are
  // dropped, and send waits for it.
  bool headers_done = false;
  std::string current_url;         // the request's, then each followed redirect's
  std::string refused_redirect;    // where a redirect that was not followed led

  std::string pending;  // received body bytes not handed out yet
  std::uint64_t body_bytes = 0;
  bool over_limit = false;  // the body passed the request's bound and was cut off
  bool done = false;
  CURLcode result = CURLE_OK;

  ~Transfer() {
    // The easy handle leaves the multi handle first, which ends an unfinished transfer; only then
    // may the header list go and another request take the lane. For a transfer that send gave up
    // before adding it, the removal does nothing.
    curl_multi_remove_handle(lane.multi, lane.easy);
    curl_slist_free_all(header_list);
    lanes->give_back(lane);
  }

  std::string failure_text() const {
    // The first two cases are set by the callbacks here, which end the transfer by returning 0;
    // libcurl would call that just a write error, so they come before its texts.
    if (!refused_redirect.empty()) return "refused a redirect to another host: " + refused_redirect;
    if (over_limit) return "the answer passed " + std::to_string(*request.max_body_bytes) + " bytes; reading stopped";
    if (error_text[0] != '\0') return error_text;
    return curl_easy_strerror(result);
  }

  // Drives the transfer until `ready()` holds, it ends, or `stop` answers true.
  bool drive(const StopTest& stop, const std::function<bool()>& ready) {
    // The stop test is not asked when the wanted data is already at hand or the transfer is over.
    // On a stop nothing is torn down: the transfer stays where it was and a later call can go on.
    while (!ready() && !done) {
      if (stop && stop()) return false;
      int running = 0;
      curl_multi_perform(lane.multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(lane.multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (ready() || done) break;
      curl_multi_poll(lane.multi, nullptr, 0, kPollMillis, nullptr);
    }
    return true;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    // A status line opens a new block: interim answers and followed redirects come before the
    // final one, and their headers must not mix. For "HTTP/1.1 404 Not Found" the space is at 8,
    // the code is taken from 9 and the reason from 13.
    if (line.starts_with("HTTP/")) {
      t.headers.clear();
      t.has_location = false;
      t.headers_done = false;
      const auto space = line.find(' ');
      t.status = space == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
      t.reason = space == std::string_view::npos || line.size() < space + 5 ? "" : std::string(trim(line.substr(space + 5)));
      return size * count;
    }
    const auto trimmed = trim(line);
    if (trimmed.empty()) {
      const bool will_follow = t.has_location && is_followed_redirect(t.status);
      if (will_follow && t.request.same_host_only && !t.stays_on_host()) {
        // The redirect is the answer; ending the transfer here keeps libcurl
        // from sending the request again, body and all, to the other host.
        t.headers_done = true;
        return 0;
      }
      // A 1xx block is interim, so the wait goes on for the next status line.
      if (t.status >= 200 && !will_follow) t.headers_done = true;
      return size * count;
    }
    const auto colon = trimmed.find(':');
    if (colon != std::string_view::npos) {
      auto name = lower(trim(trimmed.substr(0, colon)));
      if (name == "location") t.has_location = true;
      t.headers.emplace_back(std::move(name), std::string(trim(trimmed.substr(colon + 1))));
    }
    return size * count;
  }

  // Whether the redirect just read leads to the host and port of the request
  // it answers; when it does, that is where the next request goes.
  bool stays_on_host() {
    const auto location = std::ranges::find_if(headers, [](const auto& h) { return h.first == "location"; });
    const auto from = host_and_port(current_url);
    auto to = location == headers.end() ? std::nullopt : redirect_target(current_url, location->second);
    // Ports take part, so with default ports a step from http to https on one host is refused too:
    // 80 against 443. A target that cannot be worked out is also refused.
    if (!from || !to || *from != to->host + ":" + to->port) {
      refused_redirect = to ? to->url : (location == headers.end() ? std::string("?") : location->second);
      return false;
    }
    // Keeps step with libcurl's next request, so that a further relative Location is resolved
    // against the right URL.
    current_url = std::move(to->url);
    return true;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    // Bodies of redirects that are followed are not the answer.
    if (!t.headers_done) return size * count;
    // Counts the whole body, also what was handed out already. With a bound of 10, pieces of 4 and
    // 6 pass; one more byte makes 11 and is dropped with its piece.
    t.body_bytes += size * count;
    if (t.request.max_body_bytes && t.body_bytes > *t.request.max_body_bytes) {
      t.over_limit = true;
      return 0;  // ends the transfer
    }
    t.pending.append(data, size * count);
    return size * count;
  }

  void configure(const Timeouts& timeouts, const std::filesystem::path& trusted_ca) {
    CURL* e = lane.easy;
    if (!trusted_ca.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, trusted_ca.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Brolvek/" BROLVEK_VERSION);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    // Never from https down to plain http.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, request.url.starts_with("https:") ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    // libcurl takes whole seconds here and reads 0 as no limit, so the silence is rounded up and
    // kept at 1 or more: 1500 ms gives (1500 + 999) / 1000 = 2, and 0 gives 1. Less than 1 byte a
    // second for that long ends the transfer as timed out.
    const auto silence_secs = std::max<long>(1, static_cast<long>((timeouts.silence.count() + 999) / 1000));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, silence_secs);
    if (const auto deadline = request.deadline ? request.deadline : timeouts.deadline) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline->count()));
    }
    for (const auto& [name, value] : request.headers) header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    // Send the body at once rather than after a "100 Continue".
    if (!request.body.empty()) header_list = curl_slist_append(header_list, "Expect:");
    // A bodiless POST claims no form content type.
    if (request.body.empty() && !has_header(request, "content-type")) header_list = curl_slist_append(header_list, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list);
    // POST always sends its body (maybe empty); other methods send one when given (PUT).
    if (request.method == "POST" || (request.method != "GET" && !request.body.empty())) {
      // For a PUT with a body this sets up the sending, and the custom method below changes only
      // the word in the request line. The size is given apart, so a body may hold zero bytes.
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (request.method != "GET" && request.method != "POST") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  }
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

long Response::status() const { return transfer_->status; }
const std::string& Response::reason() const { return transfer_->reason; }

std::optional<std::string> Response::header(std::string_view name) const {
  const auto wanted = lower(name);
  std::optional<std::string> found;
  for (const auto& [key, value] : transfer_->headers) {
    // No early exit: of headers with the same name the last one wins.
    if (key == wanted) found = value;
  }
  return found;
}

Line Response::next_line(const StopTest& stop) {
  auto& t = *transfer_;
  const auto has_line = [&t] { return t.pending.find('\n') != std::string::npos; };
  if (!t.drive(stop, has_line)) return {Line::Kind::Stopped, {}};
  const auto end = t.pending.find('\n');
  if (end == std::string::npos) {
    // The transfer ended: hand out a last unterminated line before its outcome.
    if (!t.pending.empty()) return {Line::Kind::Text, std::exchange(t.pending, {})};
    if (t.result != CURLE_OK) return {Line::Kind::Error, t.failure_text()};
    return {Line::Kind::End, {}};
  }
  std::string line = t.pending.substr(0, end);
  t.pending.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return {Line::Kind::Text, std::move(line)};
}

Chunk Response::next_chunk(const StopTest& stop, std::string& chunk) {
  auto& t = *transfer_;
  chunk.clear();
  if (!t.drive(stop, [&t] { return !t.pending.empty(); })) return Chunk::Stopped;
  if (!t.pending.empty()) {
    // The caller's cleared string becomes the new buffer, so no bytes are copied.
    chunk.swap(t.pending);
    return Chunk::Data;
  }
  if (t.result == CURLE_OK) return Chunk::End;
  if (t.result == CURLE_PARTIAL_FILE) return Chunk::Cut;
  // The silence limit and the overall deadline both end in this code.
  return t.result == CURLE_OPERATION_TIMEDOUT ? Chunk::Stalled : Chunk::Error;
}

std::string Response::failure_text() const { return transfer_->failure_text(); }

bool Response::over_limit() const { return transfer_->over_limit; }

// Waits for the whole body: the ready test never holds, so only the end of the transfer or a stop
// returns. None stands for both a stop and a failure; read_body tells them apart.
std::optional<std::string> Response::read_all(const StopTest& stop) {
  auto& t = *transfer_;
  if (!t.drive(stop, [] { return false; })) return std::nullopt;
  if (t.result != CURLE_OK) return std::nullopt;
  return std::exchange(t.pending, {});
}

std::expected<std::string, std::string> Response::read_body(const StopTest& stop) {
  auto& t = *transfer_;
  if (!t.drive(stop, [] { return false; })) return std::unexpected(std::string("stopped"));
  if (t.result != CURLE_OK) return std::unexpected(t.failure_text());
  return std::exchange(t.pending, {});
}

std::expected<Response, TransportFailure> send(const Agent& agent, Request request, const StopTest& stop) {
  auto transfer = std::make_unique<Transfer>();
  // Set before any early return, as the destructor gives the lane back through it.
  transfer->lanes = agent.lanes();
  transfer->lane = agent.lanes()->take();
  transfer->request = std::move(request);
  transfer->current_url = transfer->request.url;
  if (!transfer->lane.multi || !transfer->lane.easy) return std::unexpected(TransportFailure{"could not set up a transfer", false});
  if (transfer->request.carries_secret && !may_carry_secret(transfer->request.url)) {
    return std::unexpected(TransportFailure{"refusing to send a key over plain http to a host that is not this computer", false});
  }
  transfer->configure(agent.timeouts(), agent.trusted_ca());
  curl_multi_add_handle(transfer->lane.multi, transfer->lane.easy);
  auto& t = *transfer;
  if (!t.drive(stop, [&t] { return t.headers_done; })) return std::unexpected(TransportFailure{"stopped", true});
  // A refused redirect passes this check, since on_header set headers_done: the caller gets the
  // redirect's own status, and reading the body then fails with the refusal as its text.
  if (!t.headers_done) return std::unexpected(TransportFailure{t.failure_text(), false});
  return Response(std::move(transfer));
}

}  // namespace clients::http
