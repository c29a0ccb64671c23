/*
 * Speaks to the support service over HTTP: builds the requests for tickets, messages and
 * attachments, and turns the answers into records or an ApiError. An operation goes through
 * service_request and then call, or call_without_data when success carries nothing. Unreachable
 * means no answer or an unreadable success, Unusable an answer without a usable error, and
 * Rejected an error the service stated itself. For an attachment, presign_attachment supplies the
 * address for upload_attachment and the id for confirm_attachment, so they run in that order.
 * upload_attachment stands apart: it uses the given address, sends no token and reports plain
 * text.
 */
#include "commands/support/client.hpp"

#include <map>
#include <utility>

#include "error/text.hpp"
#include "error/try.hpp"

namespace commands::support {

namespace {

using clients::http::Request;
using clients::http::Response;

// One field of a request body: its key and its text.
using BodyFields = std::map<std::string, std::string>;  // std::map keeps the keys sorted

// Every value is written as a JSON string, on one line without spaces: a body field "Hi" gives
// {"body":"Hi"}.
std::string json_body(const BodyFields& fields) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : fields) object[key] = value;
  // The texts come from parsed JSON and so are UTF-8; a stray byte is replaced rather than thrown on.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Request service_request(const Service& service, std::string method, std::string path,
                        std::optional<BodyFields> body, const ClientLimits& limits) {
  Request request;
  request.method = std::move(method);
  // The path is appended as it stands, so callers must start it with "/" and encode ids
  // beforehand.
  request.url = service.base_url + path;
  request.deadline = limits.exchange;
  // Without fields the request has neither a body nor a Content-Type, as in mark_read, which is a
  // POST all the same.
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json_body(*body);
  }
  // Without a token the request goes out with no Authorization header.
  if (service.token) request = with_bearer(std::move(request), *service.token);
  return request;
}

// Sends the request; the answer, or the Unreachable failure of an exchange without one.
ApiResult<Response> exchange(Request request, const ClientLimits& limits) {
  const clients::http::Agent agent({limits.connect, limits.exchange, limits.exchange});
  auto sent = clients::http::send(agent, std::move(request), {});
  // An HTTP error status is not a failure here; callers look at the status themselves.
  if (!sent) return std::unexpected(ApiError{ApiError::Kind::Unreachable, {}, sent.error().text, {}, {}});
  return std::move(*sent);
}

// An answer that cannot be read gets the same kind as no answer; the text's prefix tells the two
// apart.
ApiError unreadable(std::string text) {
  return ApiError{ApiError::Kind::Unreachable, {}, "unreadable response: " + std::move(text), {}, {}};
}

// A failure status: the envelope's error when the body reads as one, else Malformed with the status.
ApiError failure_answer(Response& response) {
  const auto status = static_cast<std::uint16_t>(response.status());
  // Made up front because two exits share it: a body that cannot be read, and one that is no
  // envelope. A 502 with an HTML page ends here as Unusable with status 502.
  const ApiError malformed{ApiError::Kind::Unusable, {}, {}, {}, status};
  auto body = response.read_body({});
  if (!body) return malformed;
  // Data is taken as plain JSON, since its shape does not matter for a failure and should not keep
  // the error from being read.
  ApiEnvelope<nlohmann::json> envelope;
  // read_into returns a description of what went wrong, so a value here means failure.
  if (json::record::read_into(*body, envelope)) return malformed;
  return api_error(envelope.error);
}

// The whole exchange of an operation whose answer carries a `T` as data.
template <class T>
ApiResult<T> call(Request request, const ClientLimits& limits) {
  BROLVEK_TRY(response, exchange(std::move(request), limits));
  // The status is tested before the body is read as a T, because a failure's envelope need not
  // hold one.
  if (response->status() >= 400) return std::unexpected(failure_answer(*response));
  auto body = response->read_body({});
  if (!body) return std::unexpected(unreadable(body.error()));
  ApiEnvelope<T> envelope;
  if (auto failure = json::record::read_into(*body, envelope)) {
    return std::unexpected(unreadable("Failed to read JSON: " + *failure));
  }
  // Data wins when it is present. A readable envelope without it is a failure even below status
  // 400, and api_error tells a stated error from none.
  if (envelope.data) return std::move(*envelope.data);
  return std::unexpected(api_error(envelope.error));
}

// An operation whose success carries nothing: the body of a success is not read.
ApiResult<void> call_without_data(Request request, const ClientLimits& limits) {
  BROLVEK_TRY(response, exchange(std::move(request), limits));
  // The status alone decides, so an empty or odd body cannot turn a success into a failure.
  if (response->status() >= 400) return std::unexpected(failure_answer(*response));
  return {};
}

// Encoding keeps the id one segment: "a/b" becomes /support/tickets/a%2Fb and does not reach into
// another path.
std::string ticket_path(std::string_view ticket_id) { return "/support/tickets/" + encode_segment(ticket_id); }

}  // namespace

std::string encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." as a whole segment would be resolved away by the URL parser,
  // taking the request to another path.
  if (text == ".") return "%2E";
  // Dots are otherwise left as they are by the loop below, so these two whole-segment cases need
  // handling before it.
  if (text == "..") return "%2E%2E";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // char may be signed; without the cast a byte above 0x7F could be negative and its shift would
    // index before kHex.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                            byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High half first, then low. The two UTF-8 bytes of "é", C3 and A9, become %C3%A9, and a
      // space (20) becomes %20.
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

// The header and the flag are set together, so a request given its token here is also marked as
// carrying one.
Request with_bearer(Request request, std::string_view token) {
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  // The token goes only to https, or to plain http on this computer.
  request.carries_secret = true;
  return request;
}

ApiError api_error(const std::optional<EnvelopeError>& failure) {
  // An envelope that names no error leaves nothing to show, so the kind is the whole message.
  if (!failure) return ApiError{ApiError::Kind::Unusable, {}, {}, {}, std::nullopt};
  // The reason is passed on untouched and the message trimmed. Details may be any JSON, so they
  // are kept as JSON text, or as an empty string when there are none.
  return ApiError{ApiError::Kind::Rejected, failure->reason, std::string(error::text::trim(failure->message)),
                  failure->details ? failure->details->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                   : std::string(),
                  std::nullopt};
}

ApiResult<std::vector<Ticket>> list_tickets(const Service& service, ClientLimits limits) {
  return call<std::vector<Ticket>>(service_request(service, "GET", "/support/tickets", std::nullopt, limits), limits);
}

ApiResult<TicketThread> create_ticket(const Service& service, std::string_view kind, std::string_view subject,
                                      std::string_view body, std::string_view diagnostics, ClientLimits limits) {
  // The texts are sent as given; nothing is checked here, so a kind the service does not accept
  // comes back as its error.
  BodyFields fields{{"body", std::string(body)},
                    {"diagnostics", std::string(diagnostics)},
                    {"kind", std::string(kind)},
                    {"subject", std::string(subject)}};
  return call<TicketThread>(service_request(service, "POST", "/support/tickets", std::move(fields), limits), limits);
}

ApiResult<TicketThread> get_ticket(const Service& service, std::string_view ticket_id, ClientLimits limits) {
  return call<TicketThread>(service_request(service, "GET", ticket_path(ticket_id), std::nullopt, limits), limits);
}

ApiResult<TicketMessage> post_message(const Service& service, std::string_view ticket_id, std::string_view body,
                                      ClientLimits limits) {
  BodyFields fields{{"body", std::string(body)}};
  return call<TicketMessage>(
      service_request(service, "POST", ticket_path(ticket_id) + "/messages", std::move(fields), limits), limits);
}

ApiResult<PresignedUpload> presign_attachment(const Service& service, std::string_view ticket_id,
                                              std::string_view message_id, std::string_view content_type,
                                              ClientLimits limits) {
  BodyFields fields{{"content_type", std::string(content_type)}};
  // Both ids are encoded separately, so the slashes between the segments remain separators.
  const auto path = ticket_path(ticket_id) + "/messages/" + encode_segment(message_id) + "/attachments";
  return call<PresignedUpload>(service_request(service, "POST", path, std::move(fields), limits), limits);
}

ApiResult<void> confirm_attachment(const Service& service, std::string_view ticket_id, std::string_view attachment_id,
                                   ClientLimits limits) {
  // The attachment id is the one presign_attachment answered with, not the message's id.
  const auto path = ticket_path(ticket_id) + "/attachments/" + encode_segment(attachment_id);
  return call_without_data(service_request(service, "POST", path, std::nullopt, limits), limits);
}

ApiResult<void> mark_read(const Service& service, std::string_view ticket_id, ClientLimits limits) {
  return call_without_data(service_request(service, "POST", ticket_path(ticket_id) + "/read", std::nullopt, limits),
                           limits);
}

std::expected<void, std::string> upload_attachment(const std::string& upload_url, std::string_view content_type,
                                                   std::string bytes, UploadLimits limits) {
  // The user's image goes where the token may go: https, or plain http on this computer.
  if (!clients::http::may_carry_secret(upload_url)) {
    return std::unexpected(std::string("the upload address is neither https nor this computer"));
  }
  // Built by hand and not with service_request, which would add the service's base address and its
  // token.
  Request request;
  request.method = "PUT";
  request.url = upload_url;
  request.deadline = limits.exchange;
  // The type is the caller's to keep consistent: upload_attachment_task passes the same one here
  // and to presign_attachment.
  request.headers.emplace_back("Content-Type", std::string(content_type));
  request.body = std::move(bytes);
  const clients::http::Agent agent({limits.connect, limits.exchange, limits.exchange});
  auto sent = clients::http::send(agent, std::move(request), {});
  // The transport's own error text is dropped for a fixed sentence.
  if (!sent) return std::unexpected(std::string("couldn't reach storage to upload the image"));
  // An answer of 403 gives "the upload was refused (403)"; the body of the answer is not read.
  if (sent->status() >= 400) return std::unexpected("the upload was refused (" + std::to_string(sent->status()) + ")");
  return {};
}

}  // namespace commands::support
