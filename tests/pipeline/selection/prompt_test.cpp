/*
 * Checks how named values are filled into a prompt template. The tables show one pass per value,
 * in list order, over the text left by the earlier passes, so the order of the values can change
 * the result.
 */
#include "domain/prompt.hpp"

#include <gtest/gtest.h>

namespace {

using domain::prompt::render_template;
using Values = std::vector<domain::prompt::TemplateValue>;

TEST(PromptTemplate, RenderingTable) {
  struct Case {
    const char* name;
    std::string_view text;
    Values values;
    std::string_view expected;
  };
  // Names match exactly, including case and inner spaces; a placeholder without a match stays in
  // the text and raises no error.
  const Values fifteen{{"min_secs", "15"}};
  const Case cases[] = {
      {"no placeholders", "Plain {text} with {{ braces }}.", fifteen, "Plain {text} with {{ braces }}."},
      {"every occurrence", "{{min_secs}} to {{min_secs}}s", fifteen, "15 to 15s"},
      {"inside single braces", "{{{min_secs}}}", fifteen, "{15}"},
      {"empty value joins the text", "a{{min_secs}}b", {{"min_secs", ""}}, "ab"},
      {"empty name fills empty braces", "x{{}}y{{ }}", {{"", "-"}}, "x-y{{ }}"},
      {"unknown, spaced or other-case names stay", "{{max_secs}} {{ min_secs }} {{MIN_SECS}}", fifteen,
       "{{max_secs}} {{ min_secs }} {{MIN_SECS}}"},
      {"a later name fills an earlier value", "{{a}}", {{"a", "{{b}}"}, {"b", "x"}}, "x"},
      {"an earlier name stays in a later value", "{{a}}", {{"b", "x"}, {"a", "{{b}}"}}, "{{b}}"},
      {"a value is not searched in its own pass", "{{a}}", {{"a", "{{a}}{{a}}"}}, "{{a}}{{a}}"},
      {"the same name twice", "{{a}}", {{"a", "1"}, {"a", "2"}}, "1"},
      {"longer pattern than value", "<{{content_type}}>", {{"content_type", "x"}}, "<x>"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_template(c.text, c.values), c.expected) << c.name;
}

TEST(PromptTemplate, BuiltInDetectionTemplateRendersItsGenre) {
  const auto text = domain::prompt::builtin_template(domain::prompt::PromptKind::Detect);
  const auto rendered = render_template(text, {{"content_type", "podcast"}, {"min_secs", "15"}});
  EXPECT_TRUE(rendered.starts_with("Analyze the transcript of a longer podcast video and find"));
  // "{{content_type}}" has 16 characters and "podcast" 7, so the text must shrink by exactly 9. A
  // second genre placeholder, or a {{min_secs}} shrinking by 10, would break the sum.
  EXPECT_EQ(rendered.size(), text.size() - std::string_view("{{content_type}}").size() + 7);
}

}  // namespace
