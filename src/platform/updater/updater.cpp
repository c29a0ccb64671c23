/*
 * Asks a release service for a newer version and fetches that version's package, handing out the
 * bytes only once their signature has been verified. check() fills in the endpoint, queries it and
 * turns the JSON answer into an Update through read_release(), which also copies the headers,
 * public key and authority from Config. download() then works from that Update alone, so a caller
 * can adjust it between the two calls, for instance with remove_header(). Nothing is remembered
 * between calls, and failures come back as Failure values.
 */
#include "platform/updater/updater.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ranges>

#include "clients/http.hpp"  // the update check and its download go through the one HTTP client
#include "error/try.hpp"
#include "platform/updater/minisign.hpp"

namespace platform::updater {

namespace {

namespace http = clients::http;

// Builds a failure that came after an answer or before any request, so unreachable stays false.
std::unexpected<Failure> fail(Failure::Kind kind, std::string text) { return std::unexpected(Failure{kind, std::move(text), false}); }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains the pattern
  // is not expanded again and the loop ends.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Returns the reason for a refusal, so nullopt means the address is accepted. `what` names the
// address in that text.
std::optional<std::string> https_only(std::string_view url, std::string_view what) {
  const auto scheme = http::url_scheme(url);
  if (!scheme) return fmt::format("the {} is not a URL: {}", what, scheme.error());
  if (*scheme != "https") return fmt::format("the {} must use https", what);
  return std::nullopt;
}

// The caller's timeout bounds the whole exchange, and the connect and silence limits are lowered
// to it when they are longer. Without a named authority the agent gets an empty path.
http::Agent agent_for(std::chrono::milliseconds timeout, const std::optional<std::filesystem::path>& trusted_ca) {
  http::Timeouts timeouts;
  timeouts.connect = std::min(timeout, timeouts.connect);
  timeouts.silence = std::min(timeout, timeouts.silence);
  timeouts.deadline = timeout;
  return http::Agent(timeouts, trusted_ca.value_or(std::filesystem::path()));
}

std::string status_text(const http::Response& response) {
  return response.reason().empty() ? std::to_string(response.status())
                                   : fmt::format("{} {}", response.status(), response.reason());
}

std::optional<std::array<unsigned, 3>> version_numbers(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  std::array<unsigned, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto end = i + 1 < parts.size() ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    const auto digits = text.substr(0, end);
    const auto [rest, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    if (digits.empty() || ec != std::errc() || rest != digits.data() + digits.size()) return std::nullopt;
    // Skips the part and its dot. The last part has no dot behind it, so the length is capped at
    // what is left.
    text.remove_prefix(std::min(text.size(), end + 1));
  }
  return parts;
}

std::expected<Update, Failure> read_release(const std::string& body, const Config& config) {
  // With exceptions turned off, malformed JSON yields a discarded value, which the next line
  // tests.
  auto raw = nlohmann::json::parse(body, nullptr, false);
  if (raw.is_discarded() || !raw.is_object()) return fail(Failure::Kind::Request, "the update service's answer is not a release");
  // A missing key and a value that is not a string both count as absent.
  const auto text = [&raw](const char* key) -> std::optional<std::string> {
    const auto it = raw.find(key);
    if (it == raw.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text("version");
  auto url = text("url");
  auto signature = text("signature");
  if (!version || !url || !signature) {
    return fail(Failure::Kind::Request, "the release lacks its \"version\", \"url\" or \"signature\"");
  }
  Update update;
  update.version = std::move(*version);
  update.current_version = config.current_version;
  update.notes = text("notes");
  update.download_url = std::move(*url);
  update.signature = std::move(*signature);
  // Moved only after the last text() call, because that lambda reads from raw.
  update.raw = std::move(raw);
  // The download reuses the check's headers but not its timeout: update.timeout keeps its own
  // default of 30 minutes.
  update.headers = config.headers;
  update.before_exit = config.before_exit;
  update.public_key = config.public_key;
  update.trusted_ca = config.trusted_ca;
  return update;
}

}  // namespace

// Header names are compared without regard to case, and every matching entry goes, so a name
// listed twice is removed twice.
void Update::remove_header(std::string_view name) {
  std::erase_if(headers, [name](const auto& header) {
    return std::ranges::equal(header.first, name, [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  });
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto left = version_numbers(a);
  const auto right = version_numbers(b);
  if (!left || !right) return std::nullopt;
  // Arrays compare element by element as numbers, so 1.10.0 is above 1.9.9 although it sorts below
  // it as text.
  return *left < *right ? -1 : (*left == *right ? 0 : 1);
}

std::expected<std::optional<Update>, Failure> check(const Config& config) {
  std::string url = config.endpoint;
  replace_all(url, "{{target}}", kTarget);
  replace_all(url, "{{arch}}", kArch);
  replace_all(url, "{{current_version}}", config.current_version);
  // Tested after the placeholders are filled in, since that is the address the request will use.
  if (auto refused = https_only(url, "update address")) return fail(Failure::Kind::Request, std::move(*refused));

  http::Request request;
  request.url = url;
  request.headers = config.headers;
  request.headers.emplace_back("Accept", "application/json");
  request.carries_secret = true;
  const auto agent = agent_for(config.timeout, config.trusted_ca);
  auto response = http::send(agent, std::move(request), {});
  // No answer came, so the failure is built by hand with unreachable set; fail() would leave it
  // false.
  if (!response) return std::unexpected(Failure{Failure::Kind::Request, response.error().text, true});
  // 204 is a normal answer and must be handled before the test below, which treats anything but
  // 200 as an error.
  if (response->status() == 204) return std::nullopt;
  if (response->status() != 200) {
    return fail(Failure::Kind::Request, fmt::format("the update service answered with status: {}", status_text(*response)));
  }
  auto body = response->read_all({});
  if (!body) return fail(Failure::Kind::Request, response->failure_text());
  BROLVEK_TRY(update, read_release(*body, config));
  const auto newer = compare_versions(update->version, config.current_version);
  if (!newer) return fail(Failure::Kind::Request, fmt::format("the release's version \"{}\" is not a version", update->version));
  // An equal or older release is not offered, so a service that keeps answering with the running
  // version causes no update.
  if (*newer <= 0) return std::nullopt;
  return std::optional<Update>(std::move(*update));
}

std::expected<std::string, Failure> download(const Update& update, const OnChunk& on_chunk) {
  // This address came from the service's answer, so it is tested separately from the endpoint.
  if (auto refused = https_only(update.download_url, "package address")) return fail(Failure::Kind::Request, std::move(*refused));
  http::Request request;
  request.url = update.download_url;
  request.headers = update.headers;
  request.headers.emplace_back("Accept", "application/octet-stream");
  const auto agent = agent_for(update.timeout, update.trusted_ca);
  auto response = http::send(agent, std::move(request), {});
  if (!response) return fail(Failure::Kind::Request, response.error().text);
  if (response->status() < 200 || response->status() > 299) {
    return fail(Failure::Kind::Request, fmt::format("Download request failed with status: {}", status_text(*response)));
  }
  // Set only when the whole header is one decimal number that fits; otherwise the length counts as
  // unknown.
  std::optional<std::uint64_t> total;
  if (const auto length = response->header("content-length")) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec == std::errc() && end == length->data() + length->size()) total = value;
  }
  // The cap holds whatever the server announces: the whole package lives in memory.
  if (total && *total > kMaxPackageBytes) {
    return fail(Failure::Kind::Request, fmt::format("the package's announced {} bytes are above the {}-byte limit", *total,
                                                    kMaxPackageBytes));
  }
  // An announced 1000 bytes gives a limit of 1000; with no announcement the limit is 2 GiB.
  const std::uint64_t limit = std::min(total.value_or(kMaxPackageBytes), kMaxPackageBytes);
  std::string package;
  std::string chunk;
  for (;;) {
    const auto got = response->next_chunk({}, chunk);
    if (got == http::Chunk::End) break;
    if (got != http::Chunk::Data) {
      const auto why = got == http::Chunk::Cut ? "the connection closed before the whole package arrived"
                                               : response->failure_text();
      return fail(Failure::Kind::Request, why);
    }
    // Tested before appending, so the package in memory never exceeds the limit: with 900 bytes
    // held and 1000 allowed, a chunk of 200 is refused.
    if (package.size() + chunk.size() > limit) {
      return fail(Failure::Kind::Request, fmt::format("the package is larger than the {} bytes announced", limit));
    }
    package += chunk;
    // Progress is reported before the signature is checked, so reaching the total does not yet
    // mean success.
    if (on_chunk) on_chunk(chunk.size(), total);
  }
  if (total && package.size() != *total) return fail(Failure::Kind::Request, "the package is shorter than announced");
  // The signature covers the complete package, so it can be checked only after the last chunk. Its
  // failure has a kind of its own, which lets a caller tell it from a transfer error.
  if (auto verified = minisign::verify(update.public_key, update.signature, package); !verified) {
    return fail(Failure::Kind::Signature, verified.error().text);
  }
  return package;
}

}  // namespace platform::updater
