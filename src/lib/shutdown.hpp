#pragma once
// The exit step: stops every child process the application started.
namespace lib {

// Marks the child-process registry as shutting down and kills every child.
// Safe to call more than once.
void shutdown_children();

}  // namespace lib
