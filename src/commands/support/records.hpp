#pragma once
// The support service's records and its answer envelope. Tickets live at the
// service only: the backend reads them from its answers and hands them to the
// interface under the same keys, looking at nothing but `unread`. Every text is
// passed on as the service sent it; unknown keys are dropped, absent keys with
// a default are written out with it, and a record that fails its read anywhere
// fails the whole answer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace commands::support {

struct Ticket {
  std::string id;
  std::string kind;
  std::string subject;
  std::string status;
  std::string created_at;
  std::string last_message_at;
  bool unread = false;
};

struct Attachment {
  std::string id;
  std::string content_type;
  std::int64_t byte_size = 0;
  std::string state;
  std::string url;
};

struct TicketMessage {
  std::string id;
  std::string author_kind;
  std::string author_label;
  std::string body;
  std::string diagnostics;
  std::string created_at;
  std::vector<Attachment> attachments;
};

struct TicketThread {
  Ticket ticket;
  std::vector<TicketMessage> messages;
};

// A screenshot the user gave that did not reach the service: its file name
// and why, already in the interface language.
struct Unattached {
  std::string name;
  std::string message;
};

// What sending a message answers: the thread as the service holds it after
// the send, and every screenshot that was left out of it.
struct SentThread {
  Ticket ticket;
  std::vector<TicketMessage> messages;
  std::vector<Unattached> unattached;
};

// The upload slot for one attachment.
struct PresignedUpload {
  std::string attachment_id;
  std::string upload_url;
};

// Why the service refused a call.
struct EnvelopeError {
  std::string reason;
  std::string message;
  std::optional<nlohmann::json> details;  // carried along, never interpreted
};

// Every answer of the service: the call's record, or why it was refused.
template <class T>
struct ApiEnvelope {
  std::optional<T> data;
  std::optional<EnvelopeError> error;
};

constexpr auto describe_json(const Ticket*) {
  using namespace json::record;
  return record<Ticket>("Ticket", field("id", &Ticket::id), field("kind", &Ticket::kind),
                        field("subject", &Ticket::subject), field("status", &Ticket::status),
                        field("created_at", &Ticket::created_at), field("last_message_at", &Ticket::last_message_at),
                        field("unread", &Ticket::unread).or_default());
}

constexpr auto describe_json(const Attachment*) {
  using namespace json::record;
  return record<Attachment>("Attachment", field("id", &Attachment::id), field("content_type", &Attachment::content_type),
                            field("byte_size", &Attachment::byte_size), field("state", &Attachment::state).or_default(),
                            field("url", &Attachment::url).or_default());
}

// A message without a label or specs may carry null for them, and specs
// kept as a JSON object rather than its text: none of that makes the whole
// conversation unreadable.
inline std::string text_or_empty(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }
inline std::string specs_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return {};
}

constexpr auto describe_json(const TicketMessage*) {
  using namespace json::record;
  return record<TicketMessage>(
      "TicketMessage", field("id", &TicketMessage::id), field("author_kind", &TicketMessage::author_kind),
      lenient("author_label", &TicketMessage::author_label, text_or_empty), field("body", &TicketMessage::body),
      lenient("diagnostics", &TicketMessage::diagnostics, specs_text), field("created_at", &TicketMessage::created_at),
      field("attachments", &TicketMessage::attachments).or_default());
}

constexpr auto describe_json(const TicketThread*) {
  using namespace json::record;
  return record<TicketThread>("TicketThread", field("ticket", &TicketThread::ticket),
                              field("messages", &TicketThread::messages).or_default());
}

constexpr auto describe_json(const Unattached*) {
  using namespace json::record;
  return record<Unattached>("Unattached", field("name", &Unattached::name), field("message", &Unattached::message));
}

constexpr auto describe_json(const SentThread*) {
  using namespace json::record;
  return record<SentThread>("SentThread", field("ticket", &SentThread::ticket), field("messages", &SentThread::messages),
                            field("unattached", &SentThread::unattached));
}

constexpr auto describe_json(const PresignedUpload*) {
  using namespace json::record;
  return record<PresignedUpload>("PresignedUpload", field("attachment_id", &PresignedUpload::attachment_id),
                                 field("upload_url", &PresignedUpload::upload_url));
}

constexpr auto describe_json(const EnvelopeError*) {
  using namespace json::record;
  return record<EnvelopeError>("EnvelopeError", field("reason", &EnvelopeError::reason).or_default(),
                               field("message", &EnvelopeError::message).or_default(),
                               field("details", &EnvelopeError::details));
}

}  // namespace commands::support

// The envelope is one record per data type.
template <class T>
struct json::record::Describe<commands::support::ApiEnvelope<T>> {
  static constexpr auto get() {
    using E = commands::support::ApiEnvelope<T>;
    return record<E>("ApiEnvelope", field("data", &E::data), field("error", &E::error));
  }
};
