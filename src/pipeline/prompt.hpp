#pragma once
// The built-in prompt templates of the language-model stages. Placeholders are
// written in double braces ("{{content_type}}") and filled by the stages.
#include <string_view>

namespace pipeline::prompt {

enum class PromptKind { Detect, Edit };

// The fixed template of a kind: detection or editing.
std::string_view builtin_template(PromptKind kind);

}  // namespace pipeline::prompt
