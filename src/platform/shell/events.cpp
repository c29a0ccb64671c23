/*
 * Numbers events, keeps the latest ones in a ring and hands them to streams that poll or wait. A
 * stream picks its starting id with resume_after, then calls wait_since repeatedly with the last
 * id it received and formats each event with sse_message. The hub's mutex guards the ring, the
 * last id and the closed flag, and each change that may end a wait is followed by a notification.
 */
#include "platform/shell/events.hpp"

#include <nlohmann/json.hpp>

namespace platform::shell::events {

namespace {

// The caller must hold the hub's mutex. Events are copied, so the result stays valid when the ring
// drops them later.
std::vector<Event> collect_after(const Hub& hub, std::uint64_t after_id) {
  std::vector<Event> out;
  for (const auto& event : hub.ring) {
    if (event.id > after_id) out.push_back(event);
  }
  return out;
}

// The envelope is assembled as text so the payload keeps its exact bytes
// (key order, number forms) as the emitter wrote them.
std::string envelope(std::string_view name, std::string_view payload_json) {
  std::string data = "{\"event\":";
  // With the replace handler, invalid UTF-8 in a name becomes a replacement character instead of
  // an exception.
  data += nlohmann::json(std::string(name)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  data += ",\"payload\":";
  data += payload_json.empty() ? std::string_view("null") : payload_json;
  data += '}';
  return data;
}

}  // namespace

void emit(Hub& hub, std::string_view name, std::string_view payload_json) {
  auto data = envelope(name, payload_json);
  {
    std::lock_guard lock(hub.mutex);
    // The id is taken under the same lock as the append, so ids in the ring rise without gaps; the
    // first is 1, which leaves 0 for "nothing seen".
    hub.ring.push_back(Event{++hub.last_id, std::move(data)});
    while (hub.ring.size() > kRingCapacity) hub.ring.pop_front();
  }
  hub.changed.notify_all();
}

std::vector<Event> since(Hub& hub, std::uint64_t after_id) {
  std::lock_guard lock(hub.mutex);
  return collect_after(hub, after_id);
}

std::vector<Event> wait_since(Hub& hub, std::uint64_t after_id, std::chrono::milliseconds timeout,
                              const std::atomic<bool>* stop) {
  std::unique_lock lock(hub.mutex);
  const auto stopped = [&] { return hub.closed || (stop && stop->load()); };
  hub.changed.wait_for(lock, timeout, [&] { return stopped() || hub.last_id > after_id; });
  // A stop or close wins over events that are already waiting: they are not returned.
  if (stopped()) return {};
  return collect_after(hub, after_id);
}

void wake(Hub& hub) {
  // Taking the lock orders the caller's flag store before the waiters' check.
  { std::lock_guard lock(hub.mutex); }
  hub.changed.notify_all();
}

std::uint64_t last_id(Hub& hub) {
  std::lock_guard lock(hub.mutex);
  return hub.last_id;
}

ResumePoint resume_after(Hub& hub, std::uint64_t last_seen) {
  std::lock_guard lock(hub.mutex);
  const bool unknown = last_seen > hub.last_id;
  // With ids 5 to 1028 in the ring, a stream that saw 4 can go on, since 5 is still there; one
  // that saw 3 has lost event 4.
  const bool dropped = !hub.ring.empty() && last_seen + 1 < hub.ring.front().id;
  if (unknown || dropped) return {hub.last_id, true};
  return {last_seen, false};
}

// This event never enters the ring; it borrows the id of the resume point, so a later reconnect
// continues from there.
Event resync(std::uint64_t id) { return Event{id, envelope(kResyncEvent, "null")}; }

void close(Hub& hub) {
  {
    std::lock_guard lock(hub.mutex);
    hub.closed = true;
  }
  hub.changed.notify_all();
}

bool is_closed(Hub& hub) {
  std::lock_guard lock(hub.mutex);
  return hub.closed;
}

std::string sse_message(const Event& event) {
  std::string out = "id: " + std::to_string(event.id) + "\n";
  std::size_t pos = 0;
  while (true) {
    const auto end = event.data.find('\n', pos);
    out += "data: ";
    out.append(event.data, pos, end == std::string::npos ? std::string::npos : end - pos);
    out += '\n';
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  out += '\n';
  return out;
}

}  // namespace platform::shell::events
