#pragma once
// What belongs to the operation in the single-operation slot (config::cancel)
// and what only runs beside it.
//
// Command work (the command threads, the blocking tasks, the workers they
// start) runs beside whatever operation holds the slot, not inside it: while
// a thread is marked with OutsideOperation, config::cancel::is_cancelled()
// answers only for a shutdown there, and the children it starts belong to no
// operation. Every other thread works for the operation in the slot, and so
// do the children it starts. Cancelling an operation kills its own children
// only: an import's tool survives the cancel of the job beside it.
#include <string>
#include <string_view>

namespace config::operation {

// The keys of the operations that name a clip or a video.
std::string export_key(std::string_view clip_id);
std::string editor_analysis_key(std::string_view video_id);

// Marks this thread as working outside the operation for the scope. A thread
// that starts workers hands them its own mark:
//   const OutsideOperation mark(is_outside_operation());
class OutsideOperation {
 public:
  explicit OutsideOperation(bool outside = true);
  ~OutsideOperation();
  OutsideOperation(const OutsideOperation&) = delete;
  OutsideOperation& operator=(const OutsideOperation&) = delete;

 private:
  bool previous_;
};
bool is_outside_operation();

// Kills the registered children started for the operation held under `key`
// (config::process registers each child with the operation it works for);
// every other child is left running. Called by the cancel of that operation.
void kill_children_of(std::string_view key);

}  // namespace config::operation
