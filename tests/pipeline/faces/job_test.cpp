// A Get Clips job that follows the speaker, on the portrait video, run by the
// job thread with the product's stage arms from "shots" on (the stages before
// it count as done): it gets past shots and faces with tracks stored and
// their files recorded, wherever a later stage may still stop it.
#include <gtest/gtest.h>

#include <algorithm>

#include "pipeline/dispatch.hpp"
#include "pipeline/faces/stage.hpp"
#include "store/video.hpp"
#include "support/analysis_fixture.hpp"
#include "support/job_run.hpp"

namespace {

namespace faces = pipeline::faces;

class FacesJob : public test_support::JobRunTest {};

TEST_F(FacesJob, GetClipsJobStoresShotsTracksAndFollowPaths) {
  const auto video = analysis_fixture::portrait_video();
  std::string config = test_support::static_config(false);
  config.replace(config.find("\"static\""), 8, "\"speaker\"");
  auto job = store::job::create_with_video(db(), test_support::file_job_input("Portrait", config));
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(store::video::set_local_path(db(), job->video_id, video.string()).has_value());

  std::vector<std::string> ran;
  bool reached_shots = false;
  pipeline::runner::RunnerHooks hooks{
      [&](pipeline::context::JobRunContext& ctx, std::size_t index, const pipeline::StageDef& stage) {
        reached_shots = reached_shots || stage.id == "shots";
        if (!reached_shots) return error::Result<bool>(true);
        ran.emplace_back(stage.id);
        return pipeline::dispatch::run_stage(ctx, index, stage);
      },
      [](const std::string&, const std::string&) {}};
  run_now(*job, hooks);

  ASSERT_GE(ran.size(), 2u);
  EXPECT_EQ(ran[0], "shots");
  EXPECT_EQ(ran[1], "faces");
  const auto after = reread(job->id);
  if (after.status == "failed") {
    // Whatever stops the job now comes after the faces stage.
    EXPECT_NE(after.current_stage, "shots");
    EXPECT_NE(after.current_stage, "faces");
  }
  EXPECT_EQ(after.artifacts.at("shots"), job->video_id + "/shots.json");
  EXPECT_EQ(after.artifacts.at("faces"), job->video_id + "/faces.json");
  auto analysis = faces::read_faces(job->video_id).value().value();
  ASSERT_FALSE(analysis.tracks.empty());
  auto paths = faces::get_faces_range(job->video_id, 0, 20000).value();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].is_primary);
}

}  // namespace
