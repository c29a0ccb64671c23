#pragma once
// Memory the process has freed but the C library still holds.

namespace platform::memory {

// Hands freed heap memory back to the system. A stage that loaded models or
// decoders into many small blocks (speech, speakers, faces) frees them when
// it ends, but the allocator keeps them in its per-thread arenas: without
// this they stay resident beside the render's encoders that run next.
void give_back_freed();

}  // namespace platform::memory
