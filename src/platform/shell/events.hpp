#pragma once
// Events pushed to the interface: every emitted event gets the next sequence
// number and is kept in a bounded ring, so a reconnecting stream can resume
// after the last event it saw.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell::events {

inline constexpr std::size_t kRingCapacity = 1024;

struct Event {
  std::uint64_t id = 0;
  std::string data;  // {"event":"<name>","payload":<json>}
};

struct Hub {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Event> ring;
  std::uint64_t last_id = 0;
  bool closed = false;
};

// Appends one event; `payload_json` must be JSON text. Never fails.
void emit(Hub& hub, std::string_view name, std::string_view payload_json);

// The events after `after_id` still in the ring, oldest first.
std::vector<Event> since(Hub& hub, std::uint64_t after_id);

// Waits until an event newer than `after_id` exists, the hub closes, `stop`
// (when given) turns true or the timeout passes; returns the new events, empty
// in the other cases. Whoever sets `stop` calls `wake` afterwards.
std::vector<Event> wait_since(Hub& hub, std::uint64_t after_id, std::chrono::milliseconds timeout,
                              const std::atomic<bool>* stop = nullptr);
void wake(Hub& hub);

std::uint64_t last_id(Hub& hub);

// Where a stream that saw events up to `last_seen` goes on. `lost` when some
// of the events it missed are no longer kept, or the id was never sent (an
// earlier run): the stream then goes on from now and the page must reload.
struct ResumePoint {
  std::uint64_t after = 0;
  bool lost = false;
};
ResumePoint resume_after(Hub& hub, std::uint64_t last_seen);

// The event that tells a page it missed events: {"event":"resync","payload":null}.
inline constexpr std::string_view kResyncEvent = "resync";
Event resync(std::uint64_t id);

// Wakes every waiter for good: streams end at their next check.
void close(Hub& hub);
bool is_closed(Hub& hub);

// One Server-Sent Events message: "id: N\ndata: ...\n\n" (a line break inside
// the data starts another "data:" line, which the reader joins back).
std::string sse_message(const Event& event);

}  // namespace platform::shell::events
