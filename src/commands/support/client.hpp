#pragma once
// The whole client of the maker's support service. Each operation blocks its
// thread for one exchange with a fresh HTTP connection (8 s to connect, 15 s
// for the whole exchange), sends the access token as a bearer token when the
// installation has one, and reads the answer's envelope: `data` wins, else the
// service's `error`, else the answer is malformed. Nothing is cached, retried,
// queued or logged. The upload puts an image's bytes to the pre-signed address
// the service handed out, without the token (120 s for the whole exchange).
//
// Request bodies are compact JSON objects of strings with their keys in
// ascending order; path arguments are percent-encoded as one segment each, so
// an id can never reach another path or a query.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/http.hpp"
#include "commands/support/records.hpp"
#include "error/error.hpp"

namespace commands::support {

using ApiError = error::ServiceError;

template <class T>
using ApiResult = std::expected<T, ApiError>;

// Where the service is (no trailing slash) and the installation's token.
struct Service {
  std::string base_url;
  std::optional<std::string> token;  // none: no Authorization header
};

struct ClientLimits {
  std::chrono::milliseconds connect{8'000};
  std::chrono::milliseconds exchange{15'000};
};
struct UploadLimits {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds exchange{120'000};
};

ApiResult<std::vector<Ticket>> list_tickets(const Service& service, ClientLimits limits = {});
ApiResult<TicketThread> create_ticket(const Service& service, std::string_view kind, std::string_view subject,
                                      std::string_view body, std::string_view diagnostics, ClientLimits limits = {});
ApiResult<TicketThread> get_ticket(const Service& service, std::string_view ticket_id, ClientLimits limits = {});
ApiResult<TicketMessage> post_message(const Service& service, std::string_view ticket_id, std::string_view body,
                                      ClientLimits limits = {});
ApiResult<PresignedUpload> presign_attachment(const Service& service, std::string_view ticket_id,
                                              std::string_view message_id, std::string_view content_type,
                                              ClientLimits limits = {});
ApiResult<void> confirm_attachment(const Service& service, std::string_view ticket_id, std::string_view attachment_id,
                                   ClientLimits limits = {});
ApiResult<void> mark_read(const Service& service, std::string_view ticket_id, ClientLimits limits = {});

// PUTs the bytes (taken over and released on return) to an https address, or
// a plain http one on this computer. The failure is "the upload address is
// neither https nor this computer", "the upload was refused ({status})" or
// "couldn't reach storage to upload the image".
std::expected<void, std::string> upload_attachment(const std::string& upload_url, std::string_view content_type,
                                                   std::string bytes, UploadLimits limits = {});

// ---- The pieces the operations share ----

// Every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX" (upper-case hex);
// a segment that is only "." or ".." has its dots encoded too.
std::string encode_segment(std::string_view text);
// The request with "Authorization: Bearer {token}" (an empty token gives "Bearer ").
clients::http::Request with_bearer(clients::http::Request request, std::string_view token);
// The ApiError of an answer without data.
ApiError api_error(const std::optional<EnvelopeError>& failure);

}  // namespace commands::support
