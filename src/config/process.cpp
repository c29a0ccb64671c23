#include "config/process.hpp"

#include "config/cancel.hpp"
#include "config/operation.hpp"
#include "error/try.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace config::process {

namespace pg = platform::process_group;

// `group` empty means reaped: the exit was collected and the pipe ends closed.
// The exit status outlives the group so a later try_wait reports the real outcome.
struct ChildState {
  std::mutex mutex;
  std::optional<pg::ProcessGroup> group;
  std::optional<ExitStatus> exit_status;
};

namespace {

// A registered child: how to kill it, and the operation that started it
// (none for command work beside the operation).
struct Registered {
  KillHook hook;
  std::optional<std::string> owner;
};

struct Registry {
  std::mutex mutex;
  std::map<std::uint64_t, Registered> children;
  std::atomic<std::uint64_t> next_id{0};
  std::atomic<bool> shutting_down{false};
};

// Created on first use and never destroyed, so exit-time callers still find it.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

void kill_locked(ChildState& state) {
  if (state.group) pg::kill_tree(*state.group);
}

// Marks the child reaped with its status; closes whatever pipe ends are left.
ExitStatus record_exit(ChildState& state, ExitStatus status) {
  state.exit_status = status;
  state.group.reset();
  return status;
}

// One non-blocking check with the child's lock held.
error::Result<std::optional<ExitStatus>> check_locked(ChildState& state) {
  if (!state.group) return state.exit_status;
  BROLVEK_TRY(polled, pg::try_reap(state.group->pid));
  if (!*polled) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(record_exit(state, **polled));
}

}  // namespace

GuardedChild::GuardedChild(std::uint64_t id, std::shared_ptr<ChildState> state) : id_(id), state_(std::move(state)) {}

GuardedChild::GuardedChild(GuardedChild&& other) noexcept : id_(other.id_), state_(std::move(other.state_)) {}

GuardedChild& GuardedChild::operator=(GuardedChild&& other) noexcept {
  if (this != &other) {
    release();
    id_ = other.id_;
    state_ = std::move(other.state_);
  }
  return *this;
}

GuardedChild::~GuardedChild() { release(); }

void GuardedChild::release() {
  if (!state_) return;
  unregister(id_);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->group) {
      // Never leave a running tool behind, out of reach of cancel.
      pg::kill_tree(*state_->group);
      auto status = pg::reap(state_->group->pid);
      record_exit(*state_, status ? *status : ExitStatus{});
    }
  }
  state_.reset();  // after the lock is gone: this may free the mutex
}

std::optional<Pipe> GuardedChild::take_stdout() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (!state_->group) return std::nullopt;
  return std::exchange(state_->group->stdout_pipe, std::nullopt);
}

std::optional<Pipe> GuardedChild::take_stderr() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (!state_->group) return std::nullopt;
  return std::exchange(state_->group->stderr_pipe, std::nullopt);
}

void GuardedChild::kill() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  kill_locked(*state_);
}

error::Result<std::optional<ExitStatus>> GuardedChild::try_wait() {
  if (!state_) return std::optional<ExitStatus>();
  std::lock_guard lock(state_->mutex);
  return check_locked(*state_);
}

error::Result<ExitStatus> GuardedChild::wait() {
  constexpr auto kPollInterval = std::chrono::milliseconds(50);
  if (!state_) return error::fail(error::io(error::IoFailure{0, "guarded child already reaped"}));
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->group) return error::fail(error::io(error::IoFailure{0, "guarded child already reaped"}));
      BROLVEK_TRY(checked, check_locked(*state_));
      if (*checked) return **checked;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

pid_t GuardedChild::pid() const {
  if (!state_) return -1;
  std::lock_guard lock(state_->mutex);
  return state_->group ? state_->group->pid : -1;
}

error::Result<GuardedChild> spawn_guarded(Command command) {
  BROLVEK_TRY(group, pg::spawn(command));
  auto state = std::make_shared<ChildState>();
  state->group = std::move(*group);
  KillHook hook = [shared = state]() {
    std::lock_guard lock(shared->mutex);
    kill_locked(*shared);
  };
  auto owner = config::operation::is_outside_operation() ? std::nullopt : config::cancel::current();
  Registry& reg = registry();
  std::uint64_t id = reg.next_id.fetch_add(1);
  {
    std::lock_guard lock(reg.mutex);
    reg.children.insert_or_assign(id, Registered{hook, std::move(owner)});
  }
  // A cancel sets its flag before it kills what is registered: a child that
  // registers after the flag is up may have been missed by that kill.
  if (config::cancel::is_cancelled()) hook();
  return GuardedChild(id, std::move(state));
}

void unregister(std::uint64_t id) {
  Registered dropped;
  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    auto it = reg.children.find(id);
    if (it == reg.children.end()) return;
    dropped = std::move(it->second);
    reg.children.erase(it);
  }
  // `dropped` (and its reference to the child) goes here, outside the registry lock.
}

namespace {

// Takes the matching children out of the registry, then kills them outside its lock.
template <class Match>
void kill_matching(Match match) {
  std::vector<Registered> taken;
  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    for (auto it = reg.children.begin(); it != reg.children.end();) {
      if (!match(it->second)) {
        ++it;
        continue;
      }
      taken.push_back(std::move(it->second));
      it = reg.children.erase(it);
    }
  }
  for (auto& child : taken)
    if (child.hook) child.hook();
}

}  // namespace

void kill_all() {
  kill_matching([](const Registered&) { return true; });
}



void shutdown() {
  registry().shutting_down.store(true);
  kill_all();
}

void kill_children_and_exit(const std::function<void()>& clean_up_windows) {
  shutdown();
  if (clean_up_windows) clean_up_windows();
}

bool is_shutting_down() { return registry().shutting_down.load(); }

std::size_t registered_count() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.children.size();
}

}  // namespace config::process

namespace config::operation {

void kill_children_of(std::string_view key) {
  process::kill_matching([key](const process::Registered& child) { return child.owner && *child.owner == key; });
}

}  // namespace config::operation
