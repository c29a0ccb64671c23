/*
 * Imitates a support-ticket service in memory, using two LlmServer instances: one answers the
 * ticket API, the other takes attachment uploads. Both pass their requests to one State under one
 * mutex, so an upload on one server is visible to the next call on the other. An attachment takes
 * three steps in order: a slot request returns an upload address, a PUT there stores the size, and
 * a confirm call adds it to its message. The public methods let a test add tickets, answer as an
 * agent, or force particular replies.
 */
#include "servers/support_server.hpp"

#include <deque>

namespace test_servers {

namespace {

using nlohmann::json;

// Every time made here is the same, so results repeat between runs; the order of tickets and
// messages comes from their position in the arrays.
constexpr const char* kTime = "2026-12-17T06:00:00Z";

Reply data_reply(const json& data) { return error_reply(200, {{"data", data}}); }

Reply not_found(const std::string& what) {
  return error_reply(404, {{"error", {{"reason", "not_found"}, {"message", "No such " + what + "."}}}});
}

std::vector<std::string> segments(const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  // Starts past the leading slash. The query is cut off first and each segment is decoded only
  // after splitting, so an encoded "%2F" stays inside its segment. "/support/tickets/t1?x=1" gives
  // "support", "tickets", "t1"; a trailing slash adds an empty last segment.
  std::size_t start = 1;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string::npos ? path.size() : slash;
    out.push_back(percent_decode(path.substr(start, end - start)));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the percent sign; a shorter tail such as "%4" is copied as it
    // stands. A "+" is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// One upload slot, from the request for it to its confirmation. The content type is the one
// declared when the slot was requested, while the size comes from the body actually uploaded.
struct PendingAttachment {
  std::string ticket_id;
  std::string message_id;
  std::string content_type;
  std::size_t byte_size = 0;
  bool uploaded = false;
};

// The methods here take no lock: callers must already hold `mutex`, which is not recursive, so
// locking it again inside would deadlock.
struct SupportServer::State {
  mutable std::mutex mutex;
  std::string upload_base;
  std::vector<json> tickets;               // in list order
  std::map<std::string, json> messages;    // ticket id -> array of messages
  std::map<std::string, PendingAttachment> attachments;
  std::vector<Upload> uploads;
  std::deque<Reply> queued;
  int refuse_status = 0;
  int next_id = 1;

  // One counter serves all prefixes, so ids depend on the order of calls: a first ticket is "t1",
  // its opening message "m2", and an attachment requested next "a3".
  std::string fresh(const char* prefix) { return prefix + std::to_string(next_id++); }

  // The pointer refers into `tickets` and is invalid once a ticket is added. An unknown id gives
  // nullptr.
  json* ticket(const std::string& id) {
    for (auto& t : tickets) {
      if (t["id"] == id) return &t;
    }
    return nullptr;
  }

  json message(const std::string& author_kind, const std::string& body, const std::string& diagnostics) {
    return {{"id", fresh("m")}, {"author_kind", author_kind}, {"author_label", author_kind == "agent" ? "Support" : ""},
            {"body", body},     {"diagnostics", diagnostics},  {"created_at", kTime},
            {"attachments", json::array()}};
  }

  // Dereferences the lookup unchecked, so the ticket must exist; create() has just added it and
  // serve() has checked it.
  json thread(const std::string& id) { return {{"ticket", *ticket(id)}, {"messages", messages[id]}}; }

  Reply create(const json& body) {
    const std::string id = fresh("t");
    tickets.push_back({{"id", id},
                       {"kind", body.value("kind", "")},
                       {"subject", body.value("subject", "")},
                       {"status", "open"},
                       {"created_at", kTime},
                       {"last_message_at", kTime},
                       {"unread", false}});
    messages[id] = json::array({message("user", body.value("body", ""), body.value("diagnostics", ""))});
    return data_reply(thread(id));
  }

  Reply slot(const std::string& ticket_id, const std::string& message_id, const json& body) {
    const std::string id = fresh("a");
    attachments[id] = {ticket_id, message_id, body.value("content_type", ""), 0, false};
    // The address has the two-segment form that put() parses, such as "/put/a3" on the upload
    // server.
    return data_reply({{"attachment_id", id}, {"upload_url", upload_base + "/put/" + id}});
  }

  Reply confirm(const std::string& ticket_id, const std::string& attachment_id) {
    auto found = attachments.find(attachment_id);
    // An unknown id, another ticket's attachment and a slot with nothing uploaded all get the same
    // 404.
    if (found == attachments.end() || found->second.ticket_id != ticket_id || !found->second.uploaded) {
      return not_found("attachment");
    }
    for (auto& m : messages[ticket_id]) {
      if (m["id"] != found->second.message_id) continue;
      m["attachments"].push_back({{"id", attachment_id},
                                  {"content_type", found->second.content_type},
                                  {"byte_size", found->second.byte_size},
                                  {"state", "ready"},
                                  {"url", upload_base + "/get/" + attachment_id}});
    }
    return error_reply(200, json::object());
  }

  Reply serve(const Received& request) {
    // A queued reply replaces the normal handling of one request, which then changes no ticket or
    // message.
    if (!queued.empty()) {
      Reply reply = queued.front();
      queued.pop_front();
      return reply;
    }
    const auto parts = segments(request.target);
    if (parts.size() < 2 || parts[0] != "support" || parts[1] != "tickets") return not_found("path");
    const bool post = request.method == "POST";
    if (parts.size() == 2) return post ? create(request.json()) : data_reply(tickets);
    const std::string& id = parts[2];
    // Checked ahead of the routes below, since they use the ticket or its messages without looking
    // again.
    if (!ticket(id)) return not_found("ticket");
    if (parts.size() == 3 && !post) return data_reply(thread(id));
    if (parts.size() == 4 && post && parts[3] == "read") {
      (*ticket(id))["unread"] = false;
      return error_reply(200, json::object());
    }
    if (parts.size() == 4 && post && parts[3] == "messages") {
      auto m = message("user", request.json().value("body", ""), "");
      messages[id].push_back(m);
      return data_reply(m);
    }
    if (parts.size() == 6 && post && parts[3] == "messages" && parts[5] == "attachments") {
      return slot(id, parts[4], request.json());
    }
    if (parts.size() == 5 && post && parts[3] == "attachments") return confirm(id, parts[4]);
    return not_found("path");
  }

  Reply put(const Received& request) {
    // Comes first so that a refused upload leaves the slot unfilled and is missing from uploads(),
    // though upload_requests() still lists it.
    if (refuse_status != 0) return error_reply(refuse_status, json::object());
    const auto parts = segments(request.target);
    if (request.method != "PUT" || parts.size() != 2 || parts[0] != "put") return not_found("upload");
    auto found = attachments.find(parts[1]);
    if (found == attachments.end()) return not_found("upload");
    found->second.uploaded = true;
    found->second.byte_size = request.body.size();
    const auto type = request.headers.find("content-type");
    uploads.push_back({parts[1], type == request.headers.end() ? "" : type->second, request.body});
    return error_reply(200, json::object());
  }
};

SupportServer::SupportServer() : state_(std::make_shared<State>()) {
  auto state = state_;
  Script uploads;
  uploads.respond = [state](const Received& request) {
    std::lock_guard lock(state->mutex);
    return state->put(request);
  };
  // The upload server starts first because its port is part of the addresses that slot() hands
  // out; the ticket API must not answer before upload_base is set.
  uploads_ = std::make_unique<LlmServer>(std::move(uploads));
  state_->upload_base = uploads_->base_url();
  Script service;
  service.respond = [state](const Received& request) {
    std::lock_guard lock(state->mutex);
    return state->serve(request);
  };
  service_ = std::make_unique<LlmServer>(std::move(service));
}

SupportServer::~SupportServer() = default;

std::string SupportServer::base_url() const { return service_->base_url(); }
std::string SupportServer::upload_url() const { return uploads_->base_url(); }
std::vector<Received> SupportServer::received() const { return service_->received(); }
std::vector<Received> SupportServer::upload_requests() const { return uploads_->received(); }

std::vector<Upload> SupportServer::uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploads;
}

void SupportServer::add_ticket(const nlohmann::json& ticket) {
  std::lock_guard lock(state_->mutex);
  state_->tickets.push_back(ticket);
  state_->messages[ticket.value("id", "")] = nlohmann::json::array();
}

void SupportServer::answer_as_agent(const std::string& ticket_id, const std::string& body) {
  std::lock_guard lock(state_->mutex);
  // An unknown ticket id is ignored. The unread mark set here stays until the client posts to the
  // ticket's "read" path.
  if (auto* ticket = state_->ticket(ticket_id)) {
    state_->messages[ticket_id].push_back(state_->message("agent", body, ""));
    (*ticket)["unread"] = true;
  }
}

void SupportServer::queue_reply(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queued.push_back(std::move(reply));
}

void SupportServer::refuse_uploads(int status) {
  std::lock_guard lock(state_->mutex);
  // Applies to every later upload until it is set back to 0.
  state_->refuse_status = status;
}

}  // namespace test_servers
