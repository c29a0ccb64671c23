/*
 * Carries the user's support tickets between the app's commands and the support service. Each
 * operation first resolves the service, so a missing address fails it before any request is made.
 * The requests run through run_request, and from_api turns the client's errors into the app's own.
 * Opening a ticket and posting a message share one order: build the redactor, send the redacted
 * text, upload images to the message that now exists, then read the thread again. The commands
 * registered at the end are thin wrappers that unpack their arguments and call these operations.
 */
#include "commands/support/support.hpp"

#include <algorithm>
#include <cstdlib>

#include "commands/args.hpp"
#include "commands/support/attachments.hpp"
#include "commands/support/redact.hpp"
#include "commands/support/tasks.hpp"
#include "error/try.hpp"
#include "store/app_setting.hpp"
#include "store/text.hpp"

namespace commands::support {

namespace {

using error::Result;

// Built in one place because support_unread_count and the "list_support_tickets" command compare
// errors with it to tell "no service" from a real failure. Another error for the same state would
// not match there.
error::AppError not_configured() { return error::invalid_input(i18n::msg("error.support.notConfigured")); }

bool is_web_address(std::string_view url) {
  std::string scheme(url.substr(0, url.find(':')));
  // The parameter is an unsigned char because std::tolower is undefined for negative values, which
  // a plain char holding a non-ASCII byte can have.
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return (scheme == "http" || scheme == "https") && url.substr(scheme.size()).starts_with("://") &&
         url.size() > scheme.size() + 3;
}

// Two layers of answer: a failure means the setting could not be read, an empty optional that no
// address is configured. The address itself is not judged here; support_service does that.
Result<std::optional<std::string>> configured_base_url(db::Db& db) {
  if (const char* value = std::getenv("BROLVEK_SUPPORT_BASE_URL")) {
    const auto trimmed = store::text::trim(value);
    // A variable that is set but blank counts as unset, and the stored setting is tried next.
    if (!trimmed.empty()) return std::optional(std::string(trimmed));
  }
  BROLVEK_TRY(stored, store::app_setting::get(db, kBaseUrlSetting));
  if (!*stored) return std::optional<std::string>();
  const auto trimmed = store::text::trim(**stored);
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional(std::string(trimmed));
}

// Rewraps a client answer so that callers handle one error type. Both the error and the value are
// moved out of `result`.
template <class T>
Result<T> from_api(ApiResult<T> result) {
  if (!result) return error::fail(error::api(std::move(result.error())));
  // A void answer has no value to dereference, so the other branch must not even be compiled for
  // it.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The token in the form outgoing_redactor takes its extra secrets: a list of one, or an empty list
// without a token.
std::vector<std::string> service_secrets(const Service& service) {
  if (service.token) return {*service.token};
  return {};
}

// The diagnostics text of a new ticket: the compact report for a bug when asked, else empty.
std::string ticket_diagnostics(db::Db& db, const NewTicket& ticket, const Redactor& redactor) {
  if (!ticket.include_diagnostics || ticket.kind != "bug") return {};
  auto text = json::record::write(support_diagnostics(db, redactor));
  // A report that cannot be written as JSON becomes empty text, so the ticket is still sent
  // without it.
  return text ? std::move(*text) : std::string();
}

}  // namespace

Result<Service> support_service(db::Db& db) {
  BROLVEK_TRY(base, configured_base_url(db));
  if (!*base || !is_web_address(**base)) return error::fail(not_configured());
  std::string url = std::move(**base);
  while (url.ends_with('/')) url.pop_back();
  Service service{std::move(url), std::nullopt};
  if (const char* token = std::getenv("BROLVEK_SUPPORT_TOKEN")) service.token = std::string(token);
  return service;
}

// Any failure to resolve the service, a failed settings read included, counts as having no origin.
std::optional<std::string> service_origin(db::Db& db) {
  auto service = support_service(db);
  if (!service) return std::nullopt;
  return clients::http::web_origin(service->base_url);
}

// The lambda holds its own copy of the service, and the tasks below also own their texts, so the
// work on the pool does not lean on the caller's references.
Result<std::vector<Ticket>> list_tickets_task(app::App& app, const Service& service) {
  return run_request(app, [service] { return from_api(list_tickets(service)); });
}

Result<TicketThread> get_ticket_task(app::App& app, const Service& service, std::string ticket_id) {
  return run_request(app, [service, ticket_id = std::move(ticket_id)] { return from_api(get_ticket(service, ticket_id)); });
}

Result<void> mark_read_task(app::App& app, const Service& service, std::string ticket_id) {
  return run_request(app, [service, ticket_id = std::move(ticket_id)] { return from_api(mark_read(service, ticket_id)); });
}

// Sends the texts as given: redaction is the caller's duty, and create_support_ticket does it
// before calling.
Result<TicketThread> create_ticket_task(app::App& app, const Service& service, std::string kind, std::string subject,
                                        std::string body, std::string diagnostics) {
  return run_request(app, [service, kind = std::move(kind), subject = std::move(subject), body = std::move(body),
                           diagnostics = std::move(diagnostics)] {
    return from_api(create_ticket(service, kind, subject, body, diagnostics));
  });
}

// As with create_ticket_task, `body` must already be redacted.
Result<TicketMessage> post_message_task(app::App& app, const Service& service, std::string ticket_id, std::string body) {
  return run_request(app, [service, ticket_id = std::move(ticket_id), body = std::move(body)] {
    return from_api(post_message(service, ticket_id, body));
  });
}

Result<std::vector<Ticket>> list_support_tickets(app::App& app, db::Db& db) {
  BROLVEK_TRY(service, support_service(db));
  return list_tickets_task(app, *service);
}

Result<std::uint64_t> support_unread_count(app::App& app, db::Db& db) {
  // The sidebar asks on every page load: with no service there is nothing
  // unread, which is no failure.
  auto service = support_service(db);
  // Only the missing service becomes 0. After any other failure the next line resolves the service
  // again and reports what goes wrong there.
  if (!service && service.error() == not_configured()) return 0;
  BROLVEK_TRY(tickets, list_support_tickets(app, db));
  // Counts tickets, not messages: a ticket with three new messages adds one.
  return static_cast<std::uint64_t>(std::ranges::count_if(*tickets, [](const Ticket& t) { return t.unread; }));
}

Result<TicketThread> support_thread(app::App& app, db::Db& db, const std::string& ticket_id) {
  BROLVEK_TRY(service, support_service(db));
  return get_ticket_task(app, *service, ticket_id);
}

Result<void> mark_support_read(app::App& app, db::Db& db, const std::string& ticket_id) {
  BROLVEK_TRY(service, support_service(db));
  return mark_read_task(app, *service, ticket_id);
}

namespace {

SentThread sent_thread(TicketThread thread, std::vector<Unattached> unattached) {
  return {std::move(thread.ticket), std::move(thread.messages), std::move(unattached)};
}

// The images that went nowhere because the service answered without a message to hold them.
std::vector<Unattached> without_message(const std::vector<std::string>& images) {
  std::vector<Unattached> left_out;
  for (const auto& path : images) {
    // The reason is translated here, so the result carries finished text rather than a message
    // key.
    left_out.push_back({attachment_name(path), i18n::translate(i18n::msg("error.support.attachmentNotSent"))});
  }
  return left_out;
}

}  // namespace

Result<SentThread> create_support_ticket(app::App& app, db::Db& db, const NewTicket& ticket) {
  BROLVEK_TRY(service, support_service(db));
  // The service's own token is among the secrets, so a token pasted into a ticket is removed from
  // it.
  const auto redactor = outgoing_redactor(db, service_secrets(*service));
  // The kind is sent as it stands; subject, body and diagnostics all go through the same redactor.
  BROLVEK_TRY(created, create_ticket_task(app, *service, ticket.kind, redactor.apply(ticket.subject),
                                          redactor.apply(ticket.body), ticket_diagnostics(db, ticket, redactor)));
  const std::string ticket_id = created->ticket.id;
  const std::string message_id = created->messages.empty() ? std::string() : created->messages.front().id;
  // With nothing to upload, the thread from the creation is already current, which saves a second
  // request.
  if (ticket.images.empty()) return sent_thread(std::move(*created), {});
  // Images belong to the first message; a thread without one takes none.
  if (message_id.empty()) return sent_thread(std::move(*created), without_message(ticket.images));
  // The ticket exists by now, so images that fail are collected in a list instead of failing the
  // command.
  auto unattached = upload_attachments(app, *service, ticket_id, message_id, ticket.images);
  // `created` dates from before the uploads; only a new read can show the attached images.
  BROLVEK_TRY(read, get_ticket_task(app, *service, ticket_id));
  return sent_thread(std::move(*read), std::move(unattached));
}

// The service answers a post with the single message, not the thread, so the thread is read back
// even when there are no images.
Result<SentThread> post_support_message(app::App& app, db::Db& db, const std::string& ticket_id,
                                          const std::string& body, const std::vector<std::string>& images) {
  BROLVEK_TRY(service, support_service(db));
  const auto redactor = outgoing_redactor(db, service_secrets(*service));
  // The post must come before the uploads, which need the new message's id.
  BROLVEK_TRY(posted, post_message_task(app, *service, ticket_id, redactor.apply(body)));
  std::vector<Unattached> unattached;
  if (!images.empty()) unattached = upload_attachments(app, *service, ticket_id, posted->id, images);
  BROLVEK_TRY(read, get_ticket_task(app, *service, ticket_id));
  return sent_thread(std::move(*read), std::move(unattached));
}

namespace {

using app::Arm;
using app::Call;
using app::Reply;

// One conversation, by its ticket.
struct TicketIdArgs {
  std::string ticket_id;
};
// The pointer only selects the overload by type and is never read.
constexpr auto describe_json(const TicketIdArgs*) {
  return json::record::record<TicketIdArgs>("TicketIdArgs", json::record::field("ticketId", &TicketIdArgs::ticket_id));
}

// A message in a conversation, with the screenshots to attach.
struct NewMessageArgs {
  std::string ticket_id;
  std::string body;
  std::vector<std::string> images;
};
constexpr auto describe_json(const NewMessageArgs*) {
  using namespace json::record;
  using A = NewMessageArgs;
  return record<A>("NewMessageArgs", field("ticketId", &A::ticket_id), field("body", &A::body), field("images", &A::images));
}

}  // namespace

// Commands that wait for the support service are registered as Async; the diagnostics report,
// which sends no ticket, is Sync.
void register_commands(app::Registry& registry) {
  using app::NoArgs;
  using args::on_db;
  app::register_typed<NoArgs>(registry, "list_support_tickets", Arm::Async,
                              on_db([](app::App& app, db::Db& db, const NoArgs&) -> Result<std::optional<std::vector<Ticket>>> {
                                // The help page lists on every visit: a build without a
                                // service answers null, a state it shows, not a failure.
                                if (auto service = support_service(db); !service && service.error() == not_configured()) {
                                  return std::nullopt;
                                }
                                return list_support_tickets(app, db);
                              }));
  app::register_typed<NoArgs>(registry, "support_unread_count", Arm::Async,
                              on_db([](app::App& app, db::Db& db, const NoArgs&) { return support_unread_count(app, db); }));
  app::register_typed<TicketIdArgs>(registry, "support_thread", Arm::Async,
                                    on_db([](app::App& app, db::Db& db, const TicketIdArgs& a) {
                                      return support_thread(app, db, a.ticket_id);
                                    }));
  app::register_typed<TicketIdArgs>(registry, "mark_support_read", Arm::Async,
                                    on_db([](app::App& app, db::Db& db, const TicketIdArgs& a) {
                                      return mark_support_read(app, db, a.ticket_id);
                                    }));
  app::register_typed<NewTicket>(registry, "create_support_ticket", Arm::Async,
                                 on_db([](app::App& app, db::Db& db, const NewTicket& ticket) {
                                   return create_support_ticket(app, db, ticket);
                                 }));
  app::register_typed<NewMessageArgs>(registry, "post_support_message", Arm::Async,
                                      on_db([](app::App& app, db::Db& db, const NewMessageArgs& a) {
                                        return post_support_message(app, db, a.ticket_id, a.body, a.images);
                                      }));
  app::register_typed<NoArgs>(registry, "support_diagnostics", Arm::Sync, on_db([](db::Db& db, const NoArgs&) {
                                     auto service = support_service(db);
                                     // The report is shown even without a service; the redactor
                                     // then simply has no token to look for.
                                     const auto secrets = service ? service_secrets(*service) : std::vector<std::string>{};
                                     return Result<Diagnostics>(support_diagnostics(db, outgoing_redactor(db, secrets)));
                                   }));
}

}  // namespace commands::support
