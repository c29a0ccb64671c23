/*
 * Checks that the dispatch table covers the stages of both stage lists, and that running an id
 * outside it fails with an internal error quoting that id.
 */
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
  // Ids match exactly: another case, an empty id and a trailing space are each unknown.
  for (const auto* id : {"Render", "", "render "}) {
    auto ran = pipeline::dispatch::run_stage(ctx, 0, pipeline::StageDef{id, "x"});
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), error::internal(std::string("unknown pipeline stage: ") + id));
  }
}

}  // namespace
