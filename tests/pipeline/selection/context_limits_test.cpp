// Requests that cannot fit the local model's context fail before any model
// opens, naming what is too long; the cloud model is never held to them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pipeline/detect/stage.hpp"
#include "pipeline/edit/stage.hpp"
#include "pipeline/score/judge.hpp"

namespace {

using pipeline::transcribe::Segment;
using pipeline::transcribe::Transcript;

// A local model whose server is not installed: reaching it would fail with
// another error than the one expected here.
pipeline::model_stage::ModelRun local_run(clients::llm::SharedServerSlot& slot) {
  return {"brolvek-test", clients::llm::LocalTarget{false, std::nullopt, "/nonexistent/model.gguf"}, &slot,
          std::nullopt};
}

Transcript one_long_segment(std::size_t characters) {
  return Transcript{"english", {Segment{std::string(characters, 'w'), 0, 600000, {}}}};
}

TEST(ContextLimits, OverlongRequestsFailNamingWhatIsTooLong) {
  clients::llm::SharedServerSlot slot;
  pipeline::detect::DetectSettings detect;
  detect.prompt = std::string(60000, 'p');
  auto found = pipeline::detect::detect_moments(local_run(slot), one_long_segment(10), {}, detect, {});
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind, error::ErrorKind::Detect);
  EXPECT_TRUE(found.error().text.starts_with("the detection prompt is too long for the model: about 1"))
      << found.error().text;
  EXPECT_TRUE(found.error().text.ends_with(" tokens where 16384 fit")) << found.error().text;

  pipeline::edit::EditSettings edit;
  auto planned = pipeline::edit::edit_moments(local_run(slot), one_long_segment(40000), {{0, 600000, "Long talk", ""}},
                                              {}, edit, {}, {});
  ASSERT_FALSE(planned.has_value());
  EXPECT_EQ(planned.error().kind, error::ErrorKind::Edit);
  EXPECT_TRUE(planned.error().text.starts_with("the transcript of the moment \"Long talk\" is too long for the model"))
      << planned.error().text;

  pipeline::edit::EditedClip clip;
  clip.title = "Whole hour";
  clip.segments = {{0, 600000}};
  auto scored = pipeline::score::score_clips(local_run(slot), one_long_segment(20000), {clip}, {}, {});
  ASSERT_FALSE(scored.has_value());
  EXPECT_EQ(scored.error().kind, error::ErrorKind::Score);
  EXPECT_TRUE(scored.error().text.starts_with("the transcript of the clip \"Whole hour\" is too long for the model"))
      << scored.error().text;
}

}  // namespace
