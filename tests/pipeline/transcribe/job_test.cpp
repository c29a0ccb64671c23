// A Get Clips job on a video with spoken English runs through extract_audio,
// peaks and transcribe with the real stages, and a process killed during
// transcription resumes to the same transcript.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "clients/ffmpeg_tool.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "pipeline/dispatch.hpp"
#include "pipeline/transcribe/model.hpp"
#include "pipeline/transcribe/sentences.hpp"
#include "pipeline/transcribe/transcribe.hpp"
#include "pipeline/transcribe/whisper.hpp"
#include "store/stage_timing.hpp"
#include "store/transcript.hpp"
#include "support/job_run.hpp"
#include "support/media_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using config::artifacts::ArtifactKind;

constexpr const char* kSpeech = "she sells sea shells by the sea shore. please remember to bring your notebook.";

// A small picture with espeak-ng's voice as its sound.
fs::path talking_video(const fs::path& dir) {
  const fs::path voice = dir / "voice.wav";
  auto said = clients::ffmpeg::run_captured("/usr/bin/espeak-ng", {"-v", "en-us", "-w", voice.string(), kSpeech}, 60'000);
  if (!said || !said->success()) throw std::runtime_error("espeak-ng failed");
  return test_support::make_media(dir, "talk.mp4",
                                  {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=15", "-i", voice.string(), "-c:v",
                                   "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

class TranscribeJob : public test_support::JobRunTest {
 protected:
  void SetUp() override {
    JobRunTest::SetUp();
    config::assets::set_root(test_support::artifacts_root() / "assets");
    video = talking_video(dir.path());
    store::job::FileVideoSource source;
    source.path = video.string();
    source.file_name = "talk.mp4";
    source.duration_secs = 6;
    auto config = json::record::read<domain::pipeline_config::PipelineConfig>(test_support::static_config(false));
    ASSERT_TRUE(config);
    auto created = store::job::create_with_video(db(), store::job::CreateJobInput{source, *config});
    ASSERT_TRUE(created);
    job = *created;
  }

  std::map<std::string, std::string> timings() {
    std::map<std::string, std::string> out;
    const auto rows = store::stage_timing::list_for_job(db(), job.id).value();
    for (const auto& t : rows) out[t.stage] = t.status;
    return out;
  }

  std::optional<pipeline::transcribe::Transcript> stored_transcript() {
    return config::artifacts::read_transcript(config::artifacts::video_artifact_path(job.video_id, ArtifactKind::Transcript))
        .value_or(std::nullopt);
  }

  fs::path video;
  store::job::Job job;
};

TEST_F(TranscribeJob, RunsPastTranscriptionAndResumesAfterAKill) {
  // The first run dies half a second into the recognition.
  auto killed_run = [&] {
    auto child_db = db::Db::open(dir.path() / "brolvek.db");
    if (!child_db) ::_exit(2);
    app.db = *child_db;
    pipeline::runner::RunnerHooks hooks{
        [](pipeline::context::JobRunContext& ctx, std::size_t index, const pipeline::StageDef& stage) {
          if (stage.id == "transcribe") std::thread([] {
              std::this_thread::sleep_for(std::chrono::milliseconds(500));
              ::_exit(0);
            }).detach();
          return pipeline::dispatch::run_stage(ctx, index, stage);
        },
        [](const std::string&, const std::string&) {},
        {}};
    run_now(job, hooks);
    ::_exit(3);  // the recognition outlasted the kill's delay
  };
  EXPECT_EXIT(killed_run(), ::testing::ExitedWithCode(0), "");
  app.db = db();
  EXPECT_EQ(store::job::get(db(), job.id)->current_stage, "transcribe");
  EXPECT_FALSE(stored_transcript());
  EXPECT_TRUE(config::artifacts::artifact_exists(job.video_id, ArtifactKind::PeaksSummary));

  const fs::path speech_wav = app.data_dir / "cache" / "audio" / (job.video_id + ".audio.wav");
  const fs::path peaks_bin = config::artifacts::video_artifact_path(job.video_id, ArtifactKind::Peaks);
  const auto wav_time = fs::last_write_time(speech_wav), peaks_time = fs::last_write_time(peaks_bin);

  ASSERT_EQ(store::job::pause_running(db()).value(), 1u);
  run_now(job, pipeline::runner::product_hooks());
  auto row = store::job::get(db(), job.id).value();
  auto statuses = timings();
  for (const char* id : {"source_prep", "extract_audio", "peaks", "transcribe"}) EXPECT_EQ(statuses[id], "completed") << id;
  EXPECT_EQ(fs::last_write_time(speech_wav), wav_time);  // the finished stages were not run again
  EXPECT_EQ(fs::last_write_time(peaks_bin), peaks_time);
  // Whatever comes after transcription is not this test's concern: the job
  // went past it, to its end or to a later stage's failure.
  EXPECT_THAT(row.current_stage, testing::Not(testing::AnyOf("source_prep", "extract_audio", "peaks", "transcribe")));
  EXPECT_EQ(row.artifacts.at("transcript"), job.video_id + "/transcript.json");

  auto transcript = stored_transcript();
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->language, "english");
  ASSERT_FALSE(transcript->segments.empty());
  auto summary = store::transcript::get_summary(db(), job.video_id).value();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->segment_count, transcript->segments.size());
  EXPECT_EQ(summary->offset_ms, 0);

  // The file names the model that made it: the built-in one.
  const auto bytes = config::artifacts::read_bytes(
      config::artifacts::video_artifact_path(job.video_id, ArtifactKind::Transcript)).value();
  ASSERT_TRUE(bytes);
  transcript->model = pipeline::transcribe::stamp_from_json(*bytes).value().model;
  EXPECT_EQ(transcript->model, "whisper-tiny.en-q8_0");

  // The same audio heard straight through gives the same transcript.
  auto direct = pipeline::transcribe::whisper::transcribe_wav(
      dir.path() / "none.bin", speech_wav, {});
  ASSERT_TRUE(direct);
  EXPECT_EQ(pipeline::transcribe::sentences::split_sentences(*direct), *transcript);
}

// A transcript the built-in English model found to be in another language is
// kept until the user's multilingual model is there, then heard again.
TEST_F(TranscribeJob, ForeignSpeechIsHeardAgainOnceTheMultilingualModelIsThere) {
  namespace tr = pipeline::transcribe;
  const fs::path audio_dir = dir.path() / "no-audio";  // a stage that runs says so
  const auto path = config::artifacts::video_artifact_path(job.video_id, ArtifactKind::Transcript);
  auto stage = [&] { return tr::run_transcribe_stage(db(), job.video_id, audio_dir, 0, {}); };
  ASSERT_TRUE(config::artifacts::write_transcript(path, tr::Transcript{"unknown", {}, "whisper-tiny.en", "not_english"}));
  EXPECT_TRUE(stage().value());  // skipped: nothing here hears it better

  const auto large = config::assets::model_path(tr::kModelFile);
  fs::create_directories(large.parent_path());
  std::ofstream(large) << "the user's model";
  auto again = stage();
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().text, testing::StartsWith("speech audio not found: "));

  ASSERT_TRUE(config::artifacts::write_transcript(path, tr::Transcript{"english", {}, "whisper-tiny.en", ""}));
  EXPECT_TRUE(stage().value());  // any other transcript is kept
}

}  // namespace
