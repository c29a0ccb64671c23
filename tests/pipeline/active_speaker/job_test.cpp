// A Get Clips job on the two-voice video (the portrait, with espeak-ng's male
// and female voices in turns), run by the job thread with the product's
// stage arms: transcription, diarization, shots, faces and the active
// speaker (with the generated model) run for real; the stages that need a language model or render
// clips count as done. The speaker timeline then answers for the video.
#include <gtest/gtest.h>

#include <set>

#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "pipeline/active_speaker/asd.hpp"
#include "pipeline/active_speaker/timeline.hpp"
#include "pipeline/dispatch.hpp"
#include "store/transcript.hpp"
#include "store/video.hpp"
#include "support/analysis_fixture.hpp"
#include "support/job_run.hpp"
#include "support/test_models.hpp"
#include "support/voices_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using config::artifacts::ArtifactKind;

fs::path two_voice_video() {
  const auto talk = voices_fixture::cached_conversation(analysis_fixture::fixtures_dir(), 8);
  return analysis_fixture::video(
      "portrait-two-voices.mp4",
      {"-loop", "1", "-framerate", "25", "-i", analysis_fixture::kPortrait, "-i", talk.wav.string(), "-vf",
       "scale=640:360:force_original_aspect_ratio=decrease,pad=640:360:(ow-iw)/2:(oh-ih)/2,setsar=1", "-c:v",
       "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

class SpeakersJob : public test_support::JobRunTest {};

TEST_F(SpeakersJob, GetClipsJobRunsDiarizeAndActiveSpeaker) {
  const auto video = two_voice_video();
  // The generated active-speaker model; the speaker models stay absent, so
  // their stand-ins do the diarization.
  const auto model = config::assets::model_path(pipeline::active_speaker::asd::kModelFile);
  fs::create_directories(model.parent_path());
  fs::copy_file(test_models::models_dir() / pipeline::active_speaker::asd::kModelFile, model,
                fs::copy_options::overwrite_existing);
  std::string config = test_support::static_config(false);
  config.replace(config.find("\"static\""), 8, "\"speaker\"");
  store::job::FileVideoSource source;
  source.path = video.string();
  source.file_name = "two-voices.mp4";
  source.duration_secs = 47;
  auto parsed = json::record::read<domain::pipeline_config::PipelineConfig>(config);
  ASSERT_TRUE(parsed);
  auto job = store::job::create_with_video(db(), store::job::CreateJobInput{source, *parsed});
  ASSERT_TRUE(job.has_value());

  const std::set<std::string> elsewhere = {"detect", "edit", "score", "fetch_master", "render"};
  std::vector<std::string> ran;
  pipeline::runner::RunnerHooks hooks{
      [&](pipeline::context::JobRunContext& ctx, std::size_t index, const pipeline::StageDef& stage) {
        if (elsewhere.contains(std::string(stage.id))) return error::Result<bool>(true);
        ran.emplace_back(stage.id);
        return pipeline::dispatch::run_stage(ctx, index, stage);
      },
      [](const std::string&, const std::string&) {}};
  run_now(*job, hooks);

  const auto after = reread(job->id);
  EXPECT_EQ(after.status, "completed") << after.current_stage.value_or("") << " " << after.error_message.value_or("");
  EXPECT_NE(std::find(ran.begin(), ran.end(), "diarize"), ran.end());
  EXPECT_NE(std::find(ran.begin(), ran.end(), "active_speaker"), ran.end());
  EXPECT_EQ(after.artifacts.at("diarize"), job->video_id + "/diarize.json");
  EXPECT_EQ(after.artifacts.at("active_speaker"), job->video_id + "/active_speaker.json");

  const auto diarized = config::artifacts::read_diarization(job->video_id).value().value();
  EXPECT_GE(diarized.speaker_count, 1u);
  const auto summary = store::transcript::get_summary(db(), job->video_id).value().value();
  EXPECT_EQ(summary.speaker_count, diarized.speaker_count);

  const auto scored = pipeline::active_speaker::read_analysis(job->video_id).value().value();
  EXPECT_FALSE(scored.covered.empty());
  ASSERT_FALSE(scored.tracks.empty());
  for (const auto& t : scored.tracks) EXPECT_FALSE(t.scores.empty()) << t.track_id;
  const auto timeline = pipeline::active_speaker::get_speaker_timeline(job->video_id, 0, 20000).value();
  ASSERT_FALSE(timeline.empty());
  EXPECT_EQ(timeline.front().start_ms, 0);
}

}  // namespace
