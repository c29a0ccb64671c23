// How a failed exchange with the cloud service becomes a failure kind.
#include <array>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "clients/openai.hpp"
#include "error/text.hpp"

namespace clients::openai {

namespace {

using error::LlmFailureKind;

// Codes that mean the account can't pay for the request. They are matched before the status is
// looked at.
constexpr std::array<std::string_view, 5> kBillingCodes = {
    "insufficient_quota", "credit_balance_exhausted", "project_spend_limit_exceeded",
    "organization_spend_limit_exceeded", "organization_usage_limit_exceeded"};

// The three strings of an error body's "error" object; one that is absent or not a string stays
// empty.
struct ErrorTexts {
  std::string code;
  std::string type;
  std::string message;
};

std::string text_member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Tolerates a null body or an "error" that is no object by returning empty texts, so
// classification then rests on the status.
ErrorTexts error_texts(const nlohmann::json& body) {
  if (!body.is_object()) return {};
  const auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return {};
  return {text_member(*error, "code"), text_member(*error, "type"), text_member(*error, "message")};
}

error::AppError failure(LlmFailureKind kind, std::string detail) { return error::openai({kind, 0, {}}, std::move(detail)); }

}  // namespace

// Also used for the stream's "error" event, with a fixed status of 500. Most kinds carry the
// status only in their detail text; Http keeps it as a number.
error::AppError failure_from_response(const nlohmann::json& body, std::uint16_t status) {
  const auto texts = error_texts(body);
  // Has to come before the switch: a 429 with the code "insufficient_quota" is Billing, whereas a
  // 429 with another code is RateLimited.
  const bool billing = std::ranges::find(kBillingCodes, texts.code) != kBillingCodes.end() ||
                       texts.type == "insufficient_quota";
  if (billing) return failure(LlmFailureKind::Billing, fmt::format("HTTP {} {}", status, texts.code));
  switch (status) {
    case 400:
    case 422: return failure(LlmFailureKind::Rejected, fmt::format("HTTP {}: {}", status, texts.message));
    case 401: return failure(LlmFailureKind::BadKey, "HTTP 401");
    case 403: return failure(LlmFailureKind::Region, "HTTP 403");
    case 404: return failure(LlmFailureKind::UnknownModel, texts.message);
    case 429: return failure(LlmFailureKind::RateLimited, fmt::format("HTTP 429 {}", texts.code));
    default: break;
  }
  if (status >= 500 && status <= 599) {
    return failure(LlmFailureKind::ServerTrouble, fmt::format("HTTP {}: {}", status, texts.message));
  }
  return error::openai({LlmFailureKind::Http, status, {}}, texts.message);
}

// from_chars takes no leading "+", so one is removed by hand; a minus sign fails for an unsigned
// target.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  value = error::text::trim(value);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The whole text must be consumed: "7.5" stops at the point and gives none, as does a number
  // beyond 64 bits.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

// The transport's text goes to standard error only; the returned failure has an empty detail.
error::AppError map_call_error(const http::TransportFailure& transport) {
  std::fprintf(stderr, "openai: transport error: %s\n", transport.text.c_str());
  return failure(LlmFailureKind::Unreachable, {});
}

error::AppError map_call_error(std::uint16_t status, std::optional<std::string_view> retry_after, std::string_view body) {
  const auto delay = retry_after ? parse_retry_after(*retry_after) : std::nullopt;
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  // With exceptions off, a parse failure gives a discarded value. It becomes null here, so an HTML
  // error page is classified by its status.
  if (parsed.is_discarded()) parsed = nullptr;
  auto e = failure_from_response(parsed, status);
  if (error::is_transient(e.llm.kind)) e.retry_after = delay;
  return e;
}

}  // namespace clients::openai
