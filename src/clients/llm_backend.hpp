#pragma once
// The one operation every model stage asks of a language model, local or in
// the cloud: complete a chat of one system text and one user text under a JSON
// answer schema and an answer-token limit, and return the trimmed answer text.
//
// A backend holds only immutable connection data and a thread-safe HTTP agent,
// so any number of threads may call `complete` on one handle at once. Dropping
// the last handle never stops a local server: its process belongs to the
// client that started it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace clients::llm {

// The most a streamed answer may send, events and all: far above any answer
// the stages allow for, and a bound on a server that never stops.
inline constexpr std::uint64_t kMaxAnswerBytes = 4 * 1024 * 1024;

class Backend {
 public:
  virtual ~Backend() = default;
  // Blocks until the answer is complete, the call fails or the operation is cancelled.
  virtual error::Result<std::string> complete(std::string_view system, std::string_view user,
                                              const nlohmann::json& schema, std::uint32_t max_tokens) const = 0;
};

using LlmBackend = std::shared_ptr<const Backend>;

}  // namespace clients::llm
