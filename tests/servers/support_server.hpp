#pragma once
// A small support service on a loopback port, with a separate upload host,
// for tests. It keeps tickets, messages and attachments in memory and answers
// the service's paths in its envelope:
//
//   GET  /support/tickets                                  the list
//   POST /support/tickets                                  a new ticket with its first message
//   GET  /support/tickets/{t}                              one thread (404 when unknown)
//   POST /support/tickets/{t}/messages                     a new message (404 when unknown)
//   POST /support/tickets/{t}/messages/{m}/attachments     an upload slot on the upload host
//   POST /support/tickets/{t}/attachments/{a}              confirms an uploaded attachment
//   POST /support/tickets/{t}/read                         marks the ticket read
//   PUT  {upload host}/put/{a}                             the image's bytes
//
// Path segments are read percent-decoded from the request as sent. A queued
// reply answers the next service request in place of the above, and the
// upload host can refuse every PUT with a status.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "servers/llm_server.hpp"

namespace test_servers {

struct Upload {
  std::string attachment_id;
  std::string content_type;
  std::string bytes;
};

class SupportServer {
 public:
  SupportServer();
  ~SupportServer();
  SupportServer(const SupportServer&) = delete;
  SupportServer& operator=(const SupportServer&) = delete;

  std::string base_url() const;
  std::string upload_url() const;

  // Requests to the service (not the upload host), in arrival order.
  std::vector<Received> received() const;
  // PUT requests to the upload host, in arrival order.
  std::vector<Received> upload_requests() const;
  std::vector<Upload> uploads() const;

  // Adds a ticket as the service would list it.
  void add_ticket(const nlohmann::json& ticket);
  // A service reply from the agent: appended to the ticket, which becomes unread.
  void answer_as_agent(const std::string& ticket_id, const std::string& body);
  // The next service request gets this reply instead.
  void queue_reply(Reply reply);
  // Every PUT gets this status (0: accepted).
  void refuse_uploads(int status);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<LlmServer> service_;
  std::unique_ptr<LlmServer> uploads_;
};

// "%2F" and the like decoded.
std::string percent_decode(const std::string& text);

}  // namespace test_servers
