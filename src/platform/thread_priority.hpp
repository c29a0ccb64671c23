#pragma once
// Per-thread scheduling priority (Linux keeps the nice level per thread).
// A long operation lowers its own thread so that the command server, on
// threads of its own, stays responsive while the work takes every core; the
// threads it starts inherit the level, and so do the tools it runs (the
// launch plan of each child carries the nice level of the thread that asked
// for it: children are forked by one shared thread, whatever its own level).
namespace platform::thread_priority {

// The calling thread's nice level (-20..19).
int current_nice();

// Raises the calling thread's nice level by `steps` (capped at 19); returns
// the level it has afterwards. Raising needs no privilege, so this only
// fails where the system refuses outright, and then the level stays.
int lower_current_thread(int steps);

}  // namespace platform::thread_priority
