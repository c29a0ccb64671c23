#pragma once
// The built-in prompt templates of the language-model stages. Placeholders are
// written in double braces ("{{content_type}}") and filled by the stages.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.hpp"

namespace domain::prompt {

enum class PromptKind { Detect, Edit };
constexpr auto describe_json(const PromptKind*) {
  using namespace json::record;
  return enumeration<PromptKind>("PromptKind", name(PromptKind::Detect, "detect"), name(PromptKind::Edit, "edit"));
}

// The fixed template of a kind: detection or editing.
std::string_view builtin_template(PromptKind kind);

// A placeholder's name (without braces) and the text that replaces it.
using TemplateValue = std::pair<std::string, std::string>;

// The template with every "{{name}}" replaced by its value, one name after the
// other in list order. Text a value brings in is filled only by later names;
// placeholders of names not in the list stay as written.
std::string render_template(std::string_view text, const std::vector<TemplateValue>& values);

// Equal when ASCII letters are compared ignoring case ("Auto" is "auto");
// other bytes must match exactly.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word);

}  // namespace domain::prompt
