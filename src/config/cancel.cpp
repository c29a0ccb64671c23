#include "config/cancel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "config/operation.hpp"
#include "config/process.hpp"

namespace config::cancel {
namespace {

struct Slot {
  std::mutex mutex;
  std::condition_variable released;
  std::optional<std::string> key;
  bool ending = false;  // the operation under `key` is writing its end
};

Slot& slot() {
  static Slot* instance = new Slot();
  return *instance;
}

std::atomic<bool> cancel_flag{false};

// Under the slot's lock.
bool claim(Slot& s, std::string_view key) {
  if (s.key) return false;
  s.key = std::string(key);
  s.ending = false;
  cancel_flag.store(false);
  return true;
}

// Under the slot's lock, which it lets go while it waits.
void wait_for_end(Slot& s, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit) {
  s.released.wait_for(lock, limit, [&] { return !s.key || !s.ending; });
}

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds::zero());
}

}  // namespace

bool begin(std::string_view key) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  return claim(s, key);
}

bool begin_once_ended(std::string_view key, std::chrono::milliseconds limit) {
  Slot& s = slot();
  std::unique_lock lock(s.mutex);
  wait_for_end(s, lock, limit);
  return claim(s, key);
}

bool is_held_once_ended(std::chrono::milliseconds limit) {
  Slot& s = slot();
  std::unique_lock lock(s.mutex);
  wait_for_end(s, lock, limit);
  return s.key.has_value();
}

Begun begin_with_flag(std::string_view key, std::atomic<bool>& kind_flag, std::chrono::milliseconds limit) {
  // An operation lets go of its flag just after its slot, with no signal:
  // looked at again this often, for moments at most.
  constexpr std::chrono::milliseconds kFlagPoll{5};
  constexpr std::chrono::milliseconds kFlagGrace{250};
  Slot& s = slot();
  const auto now = [] { return std::chrono::steady_clock::now(); };
  const auto deadline = now() + limit;
  std::optional<std::chrono::steady_clock::time_point> flag_deadline;
  std::unique_lock lock(s.mutex);
  for (;;) {
    wait_for_end(s, lock, left_until(deadline));
    bool free = false;
    if (kind_flag.compare_exchange_strong(free, true)) {
      if (claim(s, key)) return Begun::Started;
      kind_flag.store(false);
      return Begun::SlotBusy;
    }
    // The flag's holder still at work.
    if (s.key && !s.ending) return Begun::KindBusy;
    if (!s.key && !flag_deadline) flag_deadline = std::min(deadline, now() + kFlagGrace);
    if (now() >= (s.key ? deadline : *flag_deadline)) return Begun::KindBusy;
    s.released.wait_for(lock, kFlagPoll);
  }
}

bool is_current(std::string_view key) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.key && *s.key == key;
}

std::optional<std::string> current() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.key;
}

void clear_if_current(std::string_view key) {
  Slot& s = slot();
  {
    std::lock_guard lock(s.mutex);
    if (!s.key || *s.key != key) return;
    s.key.reset();
    s.ending = false;
    cancel_flag.store(false);
  }
  s.released.notify_all();
}

void mark_ending(std::string_view key) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.key && *s.key == key) s.ending = true;
}

void wait_while_ending(std::chrono::milliseconds limit) {
  Slot& s = slot();
  std::unique_lock lock(s.mutex);
  wait_for_end(s, lock, limit);
}

bool cancel(std::string_view key) {
  {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.key || *s.key != key) return false;
    // Set under the slot's lock so an operation that ends right now cannot clear
    // the flag first and leave it set with nothing running.
    cancel_flag.store(true);
  }
  // Set before the kills: a stage that sees its tool die then sees the cancel.
  // Only the operation's own children: commands beside it keep their tools.
  config::operation::kill_children_of(key);
  return true;
}

bool is_cancelled() {
  // Command work beside the operation is not stopped by its cancel.
  return config::process::is_shutting_down() || (!config::operation::is_outside_operation() && cancel_flag.load());
}

bool is_shutting_down() { return config::process::is_shutting_down(); }

}  // namespace config::cancel

namespace config::operation {

namespace {
thread_local bool outside_operation = false;
}  // namespace

std::string export_key(std::string_view clip_id) { return "export:" + std::string(clip_id); }
std::string editor_analysis_key(std::string_view video_id) { return "editor-analysis:" + std::string(video_id); }

OutsideOperation::OutsideOperation(bool outside) : previous_(outside_operation) { outside_operation = outside; }
OutsideOperation::~OutsideOperation() { outside_operation = previous_; }
bool is_outside_operation() { return outside_operation; }

}  // namespace config::operation
