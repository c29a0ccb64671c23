#pragma once
// The single-operation slot: at most one long operation (a pipeline job, a clip
// export, the editor's analysis, calibration, an update install) runs at a time.
// The slot names it by key; the cancel flag tells it to stop; cancelling also
// kills the operation's registered child processes so a stage blocked on a
// tool returns (config::operation: what runs beside it is left alone).
//
// Keys are compared byte for byte: the job id, "export:" + clip id,
// "editor-analysis:" + video id, "calibrate", "update:install".
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace config::cancel {

// Claims the slot when it is empty and clears the cancel flag. Refused (false,
// nothing changed) while any operation holds it, the same key included: one
// job never runs on two threads at once.
bool begin(std::string_view key);

// True when the slot holds exactly `key`.
bool is_current(std::string_view key);

// A copy of the key in the slot, or none.
std::optional<std::string> current();

// Empties the slot when it holds exactly `key`, and clears the cancel flag
// with it: the operation that was told to stop has stopped. Every operation
// thread calls this as its last step.
void clear_if_current(std::string_view key);

// The operation under `key` has stopped its work and is writing its end: the
// slot is let go within moments. Nothing when the slot holds another key.
void mark_ending(std::string_view key);

// When the operation in the slot is writing its end, waits until it lets the
// slot go or `limit` passes: a command refused while an operation runs (a
// delete) is then not refused for a run the user has just seen end.
// An end takes a few database writes, an event and a notification.
inline constexpr std::chrono::milliseconds kEndingWait{3000};
void wait_while_ending(std::chrono::milliseconds limit = kEndingWait);

// begin, once an operation that is writing its end has let the slot go (the
// same wait): "Run again" or Resume pressed as a cancelled run ends is not
// refused for it. The end is written before the slot is free, so a new start
// of the same job is never overwritten by the old run's end.
bool begin_once_ended(std::string_view key, std::chrono::milliseconds limit = kEndingWait);

// Whether an operation holds the slot, after the same wait: the check before
// a start stores its new job.
bool is_held_once_ended(std::chrono::milliseconds limit = kEndingWait);

// The start of an operation that keeps a running flag of its own beside the
// slot (an export, the editor's analysis, calibration): what it got.
enum class Begun { Started, KindBusy, SlotBusy };
// Claims `kind_flag` (false -> true), then the slot under `key`, after the
// wait of begin_once_ended: an operation that is writing its end, of the same
// kind or another, is waited for, and so are the moments between its letting
// go of the slot and of its flag. One that is still working refuses at once:
// KindBusy when it holds the flag, SlotBusy (the flag given back) otherwise.
Begun begin_with_flag(std::string_view key, std::atomic<bool>& kind_flag, std::chrono::milliseconds limit = kEndingWait);

// When the slot holds exactly `key`: sets the cancel flag, kills the
// registered children of that operation (outside the slot's lock) and returns
// true. Otherwise false, and nothing is touched.
bool cancel(std::string_view key);

// Polled by loops, workers, stream readers and library callbacks; lock-free.
// True once the application shuts down, or while the current operation is
// cancelled (not on a thread marked as working outside it).
bool is_cancelled();

// The shutting-down flag alone (downloads stop on exit, not on cancel).
bool is_shutting_down();

}  // namespace config::cancel
