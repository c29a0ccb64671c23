#pragma once
// The job's shared language-model server: whether one local model server can
// serve every model stage of a job (the plan), and the slot in which the first
// model stage that needs it keeps it for the later ones.
#include <cstdint>
#include <memory>

#include "domain/pipeline_config.hpp"

namespace clients::llm {

struct SharedServerPlan {
  bool enabled = false;
  std::uint32_t ctx_per_slot = 0;
  std::uint32_t slots = 0;
  bool operator==(const SharedServerPlan&) const = default;
};

// Context tokens per slot of a shared server: the detect stage's default,
// which is also the larger of the detect and edit defaults.
inline constexpr std::uint32_t kSharedContextPerSlot = 16384;

// Owned by the job thread, lent to one stage at a time.
struct SharedServerSlot {
  SharedServerPlan plan;
  // The shared server once a model stage started it; dropping the last
  // reference stops its process.
  std::shared_ptr<void> server;
  // Set when the shared server would not start: later stages open their own.
  bool fell_back = false;
};

// Off, with one line on standard error, when the detect, edit and score GPU
// switches disagree. Otherwise on, sized for the larger of the detect workers
// (BROLVEK_DETECT_WORKERS, 2 by default) and the edit workers
// (BROLVEK_EDIT_WORKERS, 4 by default; 0 when the editing style is off).
SharedServerPlan shared_server_plan(const domain::pipeline_config::EditingStyleConfig& editing_style);

// Stops a started shared server and empties the slot.
void release(SharedServerSlot& slot);

}  // namespace clients::llm
