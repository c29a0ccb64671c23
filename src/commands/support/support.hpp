#pragma once
// The support commands: list, count, read and mark the user's tickets, open a
// ticket (with the diagnostics report for a bug, and images), post a message,
// and show the diagnostics report. Tickets live at the support service only:
// nothing is kept here, no call is repeated, and the single-operation slot is
// never claimed. Each service call runs on the blocking pool.
//
// The service's base address comes from BROLVEK_SUPPORT_BASE_URL, else the
// app setting "support_base_url"; without one (or with one that is not an
// http or https address) every service command fails with
// "error.support.notConfigured" before anything is sent, except the unread
// count, which is then 0, and the list of tickets, which is then null (the
// help page says that no support service exists). The installation's
// access token comes from BROLVEK_SUPPORT_TOKEN; without one no Authorization
// header is sent. Message bodies and the diagnostics report are redacted
// before they leave.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/support/client.hpp"
#include "commands/support/diagnostics.hpp"
#include "commands/support/records.hpp"
#include "db/db.hpp"
#include "error/error.hpp"
#include "app/dispatcher.hpp"
#include "app/state.hpp"

namespace commands::support {

inline constexpr std::string_view kBaseUrlSetting = "support_base_url";

// Where the service is and the token, read afresh at every call.
error::Result<Service> support_service(db::Db& db);

// The support service's origin ("scheme://host[:port]"), from which the
// interface may load the images of a conversation; none when no service is set.
std::optional<std::string> service_origin(db::Db& db);

// The blocking tasks: one service call each, its ApiError handed back as AppError::Api.
error::Result<std::vector<Ticket>> list_tickets_task(app::App& app, const Service& service);
error::Result<TicketThread> get_ticket_task(app::App& app, const Service& service, std::string ticket_id);
error::Result<void> mark_read_task(app::App& app, const Service& service, std::string ticket_id);
error::Result<TicketThread> create_ticket_task(app::App& app, const Service& service, std::string kind,
                                               std::string subject, std::string body, std::string diagnostics);
error::Result<TicketMessage> post_message_task(app::App& app, const Service& service, std::string ticket_id,
                                               std::string body);

struct NewTicket {
  std::string kind;
  std::string subject;
  std::string body;
  bool include_diagnostics = false;
  std::vector<std::string> images;
};
constexpr auto describe_json(const NewTicket*) {
  using namespace json::record;
  using T = NewTicket;
  return record<T>("NewTicketArgs", field("kind", &T::kind), field("subject", &T::subject), field("body", &T::body),
                   field("includeDiagnostics", &T::include_diagnostics), field("images", &T::images));
}

error::Result<std::vector<Ticket>> list_support_tickets(app::App& app, db::Db& db);
error::Result<std::uint64_t> support_unread_count(app::App& app, db::Db& db);
error::Result<TicketThread> support_thread(app::App& app, db::Db& db, const std::string& ticket_id);
error::Result<void> mark_support_read(app::App& app, db::Db& db, const std::string& ticket_id);
// Both answer the thread read back after the send, with the screenshots that
// could not be attached and why (a send itself never fails for a screenshot).
error::Result<SentThread> create_support_ticket(app::App& app, db::Db& db, const NewTicket& ticket);
error::Result<SentThread> post_support_message(app::App& app, db::Db& db, const std::string& ticket_id,
                                               const std::string& body, const std::vector<std::string>& images);

void register_commands(app::Registry& registry);

}  // namespace commands::support
