#include "pipeline/dispatch.hpp"

#include <gtest/gtest.h>

#include "support/job_run.hpp"

namespace {

class Dispatch : public test_support::JobRunTest {};

TEST_F(Dispatch, EveryStageIdHasAnEntryAndOthersAreUnknown) {
  std::set<std::string> ids;
  for (const auto& e : pipeline::dispatch::stage_entries()) ids.emplace(e.id);
  for (const auto& s : pipeline::STAGES) EXPECT_TRUE(ids.contains(std::string(s.id))) << s.id;
  for (const auto& s : pipeline::TRANSCRIBE_STAGES) EXPECT_TRUE(ids.contains(std::string(s.id))) << s.id;
  EXPECT_EQ(ids.size(), 15u);

  auto job = create();
  auto ctx = pipeline::context::make_context(app, job, pipeline::job_config(job).value(), {});
  ctx.db = db();
  for (const auto* id : {"Render", "", "render "}) {
    auto ran = pipeline::dispatch::run_stage(ctx, 0, pipeline::StageDef{id, "x"});
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), error::internal(std::string("unknown pipeline stage: ") + id));
  }
}

TEST_F(Dispatch, StagesWithoutTheirModuleFailNamingTheStage) {
  auto job = create();
  auto ctx = pipeline::context::make_context(app, job, pipeline::job_config(job).value(), {});
  ctx.db = db();
  auto transcription = ctx;
  transcription.kind = store::job::JobKind::Transcribe;
  transcription.config.reset();
  for (const auto& entry : pipeline::dispatch::stage_entries()) {
    if (entry.arm) continue;
    const pipeline::StageDef stage{entry.id, "label"};
    auto ran = pipeline::dispatch::run_stage(ctx, 0, stage);
    ASSERT_FALSE(ran.has_value()) << entry.id;
    EXPECT_EQ(ran.error(), error::internal(fmt::format("the \"{}\" stage is not part of this build yet", entry.id)));
    // A clip stage on a transcription is refused as such first.
    auto on_transcription = pipeline::dispatch::run_stage(transcription, 0, stage);
    ASSERT_FALSE(on_transcription.has_value());
    if (entry.needs_config) {
      EXPECT_EQ(on_transcription.error(), error::internal("clip stage scheduled on a transcribe job")) << entry.id;
    } else {
      EXPECT_EQ(on_transcription.error(), ran.error()) << entry.id;
    }
  }
}

}  // namespace
