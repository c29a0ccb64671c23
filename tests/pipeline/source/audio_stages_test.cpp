// The extract_audio and peaks stages through the stage dispatch, with a job's
// real run context and ffmpeg-made media.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "clients/ffmpeg_probe.hpp"
#include "config/artifacts.hpp"
#include "domain/pipeline_config.hpp"
#include "app/state.hpp"
#include "pipeline/context.hpp"
#include "pipeline/dispatch.hpp"
#include "pipeline/peaks/stage.hpp"
#include "pipeline/preview.hpp"
#include "pipeline/schedule.hpp"
#include "platform/wav.hpp"
#include "source_support.hpp"
#include "store/clip.hpp"
#include "store/job.hpp"
#include "store/video.hpp"
#include "support/temp_db.hpp"
#include "support/wav_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using config::artifacts::ArtifactKind;
using pipeline::StageDef;

class AudioStages : public test_support::DbTest {
 protected:
  // The local path is set to the media file itself, so extract_audio finds its input without
  // source_prep having run.
  void SetUp() override {
    DbTest::SetUp();
    app.data_dir = source_test::work_dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    media = source_test::av_clip("audio240.mp4", 320, 240, 25, 1.0);
    ids = source_test::add_video_job(db(), "file", media.string(), 1.0);
    ASSERT_TRUE(store::video::set_local_path(db(), ids.video_id, media.string()));
    auto job = store::job::get(db(), ids.job_id).value();
    ctx.emplace(pipeline::context::make_context(app, job, pipeline::job_config(job).value(), {}));
    ctx->db = db();
  }

  // As a stage's result, true means skipped and false means that it ran.
  error::Result<bool> run(std::string_view id) { return pipeline::dispatch::run_stage(*ctx, 0, StageDef{id, "label"}); }
  fs::path speech() const { return ctx->audio_dir / (ids.video_id + ".audio.wav"); }
  fs::path peaks_wav() const { return ctx->audio_dir / (ids.video_id + ".peaks.wav"); }

  app::App app;
  fs::path media;
  source_test::VideoJob ids;
  std::optional<pipeline::context::JobRunContext> ctx;
};

// Length is compared within 0.05 seconds, because encoded audio need not end exactly at the
// nominal duration. The first assertion leaves the helper before a reader that failed to open is
// used.
void expect_mono_pcm16_secs(const fs::path& path, std::uint32_t rate, double secs) {
  auto reader = platform::wav::Reader::open(path);
  ASSERT_TRUE(reader) << path << ": " << reader.error().text;
  EXPECT_EQ(reader->layout().channels, 1);
  EXPECT_EQ(reader->layout().bits_per_sample, 16);
  EXPECT_EQ(reader->layout().sample_rate, rate);
  EXPECT_NEAR(static_cast<double>(reader->total_samples()) / rate, secs, 0.05);
}

void expect_mono_pcm16(const fs::path& path, std::uint32_t rate) { expect_mono_pcm16_secs(path, rate, 1.0); }

TEST_F(AudioStages, ExtractWritesBothWavsOnceAndAgainWhenOneIsMissing) {
  auto ran = run("extract_audio");
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_FALSE(*ran);
  expect_mono_pcm16(speech(), 16000);
  expect_mono_pcm16(peaks_wav(), 48000);
  // A leftover with this suffix would mean that a partly written file was never moved to its final
  // name.
  for (const auto& entry : fs::directory_iterator(ctx->audio_dir))
    EXPECT_THAT(entry.path().filename().string(), testing::Not(testing::HasSubstr(".part")));

  // Both there: skipped without looking at the media, even when it is gone.
  ASSERT_TRUE(store::video::set_local_path(db(), ids.video_id, "/nowhere/gone.mp4"));
  auto skipped = run("extract_audio");
  ASSERT_TRUE(skipped) << skipped.error().text;
  EXPECT_TRUE(*skipped);

  ASSERT_TRUE(store::video::set_local_path(db(), ids.video_id, media.string()));
  // One missing file is enough to run the whole extraction again; the speech file still being
  // there does not cause a skip.
  fs::remove(peaks_wav());
  const auto before = fs::last_write_time(speech());
  auto again = run("extract_audio");
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_FALSE(*again);
  expect_mono_pcm16(peaks_wav(), 48000);
  // Not older rather than strictly newer, since two writes close together can carry the same time
  // on a file system with coarse stamps.
  EXPECT_GE(fs::last_write_time(speech()), before);
}

TEST_F(AudioStages, PeaksStoresBothArtifactsAndRunsAgainWhenOneIsMissing) {
  ASSERT_TRUE(run("extract_audio"));
  auto ran = run("peaks");
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_FALSE(*ran);
  auto data = pipeline::peaks::read_peaks(config::artifacts::video_artifact_path(ids.video_id, ArtifactKind::Peaks));
  ASSERT_TRUE(data) << data.error().text;
  auto summary = config::artifacts::read_peaks_summary(
      config::artifacts::video_artifact_path(ids.video_id, ArtifactKind::PeaksSummary));
  ASSERT_TRUE(summary && *summary);
  EXPECT_EQ((*summary)->video_id, ids.video_id);
  EXPECT_EQ((*summary)->sample_rate, 48000u);
  // The summary has to agree with the binary artifact: one frame for each stored peak and 20 ms
  // for each frame. The check against 1000 ms allows three frames either way for the encoder's
  // padding.
  EXPECT_EQ((*summary)->frame_count, data->peaks.size());
  EXPECT_EQ((*summary)->duration_ms, 20 * static_cast<std::int64_t>(data->peaks.size()));
  EXPECT_NEAR(static_cast<double>((*summary)->duration_ms), 1000.0, 60.0);
  EXPECT_GT(data->peaks.front(), 0.1f);  // the tone, not silence

  EXPECT_TRUE(run("peaks").value());
  // The peaks file alone does not count as done. Without its summary the stage runs again and
  // restores it.
  ASSERT_TRUE(config::artifacts::remove_artifact(ids.video_id, ArtifactKind::PeaksSummary));
  EXPECT_FALSE(run("peaks").value());
  EXPECT_TRUE(config::artifacts::artifact_exists(ids.video_id, ArtifactKind::PeaksSummary));
}

TEST_F(AudioStages, FailuresNameWhatIsMissing) {
  // Nothing has been extracted yet in this test, so the stage must name the exact path it looked
  // for.
  auto no_wav = run("peaks");
  ASSERT_FALSE(no_wav);
  EXPECT_EQ(no_wav.error(), error::peaks("peaks audio not found: " + peaks_wav().string()));

  ASSERT_TRUE(store::video::set_local_path(db(), ids.video_id, "/nowhere/gone.mp4"));
  // The same missing file is reported in two ways. A transcription reads the local file and says
  // it was not found; the clip job further down looks for a proxy and fails with a transcribe
  // error.
  auto transcription = pipeline::peaks::extract_source(db(), ids.video_id, store::job::JobKind::Transcribe, {});
  ASSERT_FALSE(transcription);
  EXPECT_EQ(transcription.error(), error::not_found("File not found: /nowhere/gone.mp4"));
  auto proxy = run("extract_audio");  // the clip job's proxy: neither the local file nor the cache copy
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().kind, error::ErrorKind::Transcribe);
  EXPECT_THAT(proxy.error().text, testing::StartsWith("proxy not found for audio extraction: "));

  // Half a second of picture without an audio track, to reach the failure that depends on the
  // content and not on a missing file.
  const fs::path silent = source_test::fixture("picture_only.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x120:duration=0.5",
                                                                      "-c:v", "libx264", "-preset", "ultrafast"});
  ASSERT_TRUE(store::video::set_local_path(db(), ids.video_id, silent.string()));
  auto no_sound = run("extract_audio");
  ASSERT_FALSE(no_sound);
  // Told as a file without sound, not as a failure worth retrying.
  EXPECT_EQ(no_sound.error().kind, error::ErrorKind::NoAudioStream);
  EXPECT_EQ(error::classify(no_sound.error()).msg.key, "error.media.noAudioStream");
  // The failed extraction must not leave a speech file, or the next run could take it for finished
  // work and skip.
  EXPECT_FALSE(fs::exists(speech()));
}

TEST_F(AudioStages, SixtySecondsAndTenMillisecondsGiveOneMoreFrame) {
  fs::create_directories(ctx->audio_dir);
  test_support::WavBytes wav;
  // A frame is 960 samples at 48000 Hz. The 2880480 samples fill 3000 frames and leave 480, which
  // still make a frame of their own: 3001 frames, reported as 60020 ms although the sound lasts
  // 60010.
  wav.pcm16(std::vector<std::int16_t>(48000 * 60 + 480, 1000)).write(peaks_wav());
  ASSERT_TRUE(pipeline::peaks::run_peaks_stage(ids.video_id, peaks_wav(), {}));
  auto summary = config::artifacts::read_peaks_summary(
      config::artifacts::video_artifact_path(ids.video_id, ArtifactKind::PeaksSummary));
  ASSERT_TRUE(summary && *summary);
  EXPECT_EQ((*summary)->frame_count, 3001u);
  EXPECT_EQ((*summary)->duration_ms, 60020);
}

// The first sample (seconds) louder than half scale in a speech WAV.
double onset_secs(const fs::path& wav) {
  // Returns -1 both for a file that cannot be opened and for one without a loud sample. That lies
  // far from the onsets expected below, so either case fails the comparison.
  auto reader = platform::wav::Reader::open(wav);
  if (!reader) return -1;
  const auto samples = platform::wav::read_all_float(*reader);
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (std::abs(samples[i]) > 0.5f) return static_cast<double>(i) / reader->layout().sample_rate;
  return -1;
}

// A source that must be transcoded (taller than 720 lines): its speech is
// cut from the file itself while the proxy is being made, and lands on the
// proxy's timeline, as the speech cut from the proxy does.
TEST_F(AudioStages, SpeechCutFromTheSourceLinesUpWithTheProxy) {
  // The sound is silent but for a tone from 3 to 3.2 seconds. Its amplitude of 0.9 is well above
  // the half scale that onset_secs looks for, so the start of the tone marks the timeline.
  const fs::path source = source_test::fixture(
      "beep_at_3s_724.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=966x724:rate=25:duration=8", "-f", "lavfi", "-i",
       "aevalsrc=if(between(t\\,3\\,3.2)\\,0.9*sin(2*PI*1000*t)\\,0):s=48000:d=8", "-c:v", "libx264", "-preset",
       "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  // Replaces the job made by the fixture. The new video has no local path set, so there is no
  // proxy to read yet.
  ids = source_test::add_video_job(db(), "file", source.string(), 8.0);
  auto job = store::job::get(db(), ids.job_id).value();
  auto config = pipeline::job_config(job).value();
  ASSERT_TRUE(config.has_value());
  // The range starts at 2 seconds, so the tone at 3 has to appear 1 second into the extracted
  // speech, which lasts 4 seconds.
  config->range = {2.0, 6.0};
  ctx.emplace(pipeline::context::make_context(app, job, config, {}));
  ctx->db = db();

  const auto from_source = pipeline::schedule::speech_source(*ctx);
  ASSERT_TRUE(from_source.has_value());
  ASSERT_TRUE(from_source->window.has_value());
  EXPECT_EQ(from_source->window->start_secs, 2.0);
  // Handed to the context by hand, because this test calls speech_source directly and does not go
  // through plan_job.
  ctx->speech_source = from_source;
  ASSERT_TRUE(run("extract_audio").has_value());
  const double cut_from_source = onset_secs(speech());
  expect_mono_pcm16_secs(speech(), 16000, 4.0);

  ASSERT_TRUE(run("source_prep").has_value());
  // With a proxy in place the sound comes from it, as before.
  EXPECT_FALSE(pipeline::schedule::speech_source(*ctx).has_value());
  // With both sound files present the stage would skip, and the comparison below would measure the
  // first extraction twice. Resetting the speech source then sends the second extraction to the
  // proxy.
  fs::remove(speech());
  ctx->speech_source.reset();
  ASSERT_TRUE(run("extract_audio").has_value());
  const double cut_from_proxy = onset_secs(speech());
  EXPECT_NEAR(cut_from_source, 1.0, 0.03);
  EXPECT_NEAR(cut_from_source, cut_from_proxy, 0.03);
}

// A job killed before its proxy was made leaves speech cut at its own range.
// Another range's job must not read it, and once the proxy is cut at that
// other range, the first job's moments and clips are made again.
TEST_F(AudioStages, AnalysesMadeForAnotherRangeAreMadeAgain) {
  const fs::path source = source_test::fixture(
      "beep_at_3s_724.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=966x724:rate=25:duration=8", "-f", "lavfi", "-i",
       "aevalsrc=if(between(t\\,3\\,3.2)\\,0.9*sin(2*PI*1000*t)\\,0):s=48000:d=8", "-c:v", "libx264", "-preset",
       "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  ids = source_test::add_video_job(db(), "file", source.string(), 8.0);
  // Builds a job's context for the given range and plans it. Planning is not just a calculation:
  // it sets the speech source and removes stored results that belong to another range, so calling
  // this changes what is on disk.
  auto context_for = [&](const std::string& job_id, std::array<double, 2> range) {
    auto job = store::job::get(db(), job_id).value();
    auto config = pipeline::job_config(job).value();
    config->range = range;
    auto made = pipeline::context::make_context(app, job, config, {});
    made.db = db();
    pipeline::schedule::plan_job(made);
    return made;
  };
  auto run_in = [](pipeline::context::JobRunContext& c, std::string_view id) {
    return pipeline::dispatch::run_stage(c, 0, StageDef{id, "label"});
  };
  const auto candidates = config::artifacts::job_artifact_path(ids.video_id, ids.job_id, ArtifactKind::Candidates);

  auto first = context_for(ids.job_id, {2.0, 6.0});
  ASSERT_TRUE(first.speech_source.has_value());
  ASSERT_TRUE(run_in(first, "extract_audio").has_value());
  // The tone at 3 seconds less the range start of 2.
  EXPECT_NEAR(onset_secs(speech()), 1.0, 0.03);
  // The content does not matter here; the test only looks at whether the file survives the later
  // planning.
  ASSERT_TRUE(config::artifacts::write_bytes(candidates, "{\"candidates\":[]}"));
  source_test::add_clips(db(), ids, {{0, 3000}});

  auto config = pipeline::job_config(store::job::get(db(), ids.job_id).value()).value();
  // A second job on the same video shares its speech file, while candidates and clips belong to
  // one job.
  auto rerun = store::job::create_rerun(db(), ids.video_id, *config);
  ASSERT_TRUE(rerun) << rerun.error().text;
  auto second = context_for(rerun->id, {1.0, 7.0});
  EXPECT_FALSE(fs::exists(speech())) << "speech cut at the first job's range";
  ASSERT_TRUE(run_in(second, "extract_audio").has_value());
  // The tone now lies 2 seconds in, because this range starts at 1. An onset of 1 would mean that
  // the first job's speech had been used.
  EXPECT_NEAR(onset_secs(speech()), 2.0, 0.03);
  ASSERT_TRUE(run_in(second, "source_prep").has_value());

  // The proxy now shows the second range: the speech stays, the first job's
  // own outputs go, and a resumed second job keeps everything.
  auto back = context_for(ids.job_id, {2.0, 6.0});
  EXPECT_FALSE(back.speech_source.has_value());
  // The onset is unchanged, so planning the first job has not replaced or removed the speech that
  // matches the proxy.
  EXPECT_NEAR(onset_secs(speech()), 2.0, 0.03);
  EXPECT_FALSE(fs::exists(candidates));
  EXPECT_EQ(store::clip::count_for_job(db(), ids.job_id).value(), 0u);
  // Results made after the discard must last: planning both jobs once more may not remove this
  // clip or the speech again.
  source_test::add_clips(db(), ids, {{0, 3000}});
  context_for(ids.job_id, {2.0, 6.0});
  context_for(rerun->id, {1.0, 7.0});
  EXPECT_TRUE(fs::exists(speech()));
  EXPECT_EQ(store::clip::count_for_job(db(), ids.job_id).value(), 1u);
}

// An 8-second 1440x810 source whose picture cuts from one pattern to another at 4 s.
fs::path cut_at_4s_source() {
  // Two pictures of 4 seconds are joined end to end, and the sound comes from the third input,
  // which spans the full 8 seconds.
  return source_test::fixture(
      "cut_at_4s_810.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=1440x810:rate=30:duration=4", "-f", "lavfi", "-i",
       "smptebars=size=1440x810:rate=30:duration=4", "-f", "lavfi", "-i", "sine=frequency=440:duration=8",
       "-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0[v]", "-map", "[v]", "-map", "2:a", "-c:v", "libx264",
       "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

// A job of either quality on a source that is transcoded reads the source's
// stretch for its pictures while the proxy is being made: the scene cut lands
// where the proxy shows it, and the picture stages and the render do not
// wait for the proxy (the clean-up does).
TEST_F(AudioStages, PicturesReadFromTheSourceLineUpWithTheProxy) {
  const fs::path source = cut_at_4s_source();
  ids = source_test::add_video_job(db(), "file", source.string(), 8.0);
  auto job = store::job::get(db(), ids.job_id).value();
  auto config = pipeline::job_config(job).value();
  // With the range starting at 2 seconds, the picture change at 4 falls at 2000 ms on the proxy's
  // timeline.
  config->range = {2.0, 7.0};
  // The order matters: the lists returned by plan_job name stages by their position here, so 0 is
  // source_prep and 3 is shots.
  const std::vector<StageDef> stages = {{"source_prep", "a"}, {"extract_audio", "b"}, {"peaks", "c"},
                                        {"shots", "d"},       {"render", "e"},        {"cleanup", "f"}};
  config->layout.quality = domain::pipeline_config::RenderQuality::FullHd;
  ctx.emplace(pipeline::context::make_context(app, job, config, stages));
  ctx->db = db();
  pipeline::schedule::plan_job(*ctx);
  ASSERT_TRUE(ctx->picture_source.has_value());
  // A copy, because the context it came from is replaced two lines further on.
  const auto full_hd = ctx->picture_source;
  config->layout.quality = domain::pipeline_config::RenderQuality::Hd;
  ctx.emplace(pipeline::context::make_context(app, job, config, stages));
  ctx->db = db();
  const auto needs = pipeline::schedule::plan_job(*ctx);
  ASSERT_TRUE(ctx->picture_source.has_value());
  EXPECT_EQ(ctx->picture_source->offset_ms, 2000);
  // The proxy does not exist yet, so its size is predicted: 810 lines are brought down to 720, and
  // 1440 times 720 / 810 gives a width of 1280. The range from 2 to 7 gives 5 seconds.
  EXPECT_EQ(ctx->picture_source->proxy.height, 720u);
  EXPECT_EQ(ctx->picture_source->proxy.width, 1280u);
  EXPECT_NEAR(ctx->picture_source->proxy.duration_secs, 5.0, 0.01);
  EXPECT_EQ(ctx->picture_source->path, full_hd->path);
  EXPECT_EQ(ctx->picture_source->offset_ms, full_hd->offset_ms);
  EXPECT_EQ(ctx->picture_source->proxy.height, full_hd->proxy.height);
  EXPECT_TRUE(needs[3].empty()) << "shots reads the source";
  // Position 0 is absent: rendering waits for sound, peaks and shots but not for source_prep. The
  // clean-up lists it, so that files are not removed while the proxy is still being made from
  // them.
  EXPECT_EQ(needs[4], (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(needs[5], (std::vector<std::size_t>{0, 1, 2, 3, 4}));

  ASSERT_TRUE(run("extract_audio").has_value());
  ASSERT_TRUE(run("peaks").has_value());
  const auto shots_path = config::artifacts::video_artifact_path(ids.video_id, ArtifactKind::Shots);
  // Reads the file anew on each call. A missing or unreadable file gives a null value, whose size
  // is 0, so the size check below reports it.
  auto cuts_now = [&] {
    auto read = config::artifacts::read_json(shots_path);
    return read && *read ? (**read)["cuts"] : nlohmann::ordered_json();
  };
  ASSERT_TRUE(run("shots").has_value());
  const auto from_source = cuts_now();
  ASSERT_EQ(from_source.size(), 1u) << from_source.dump();
  EXPECT_NEAR(from_source[0].get<double>(), 2000, 40);

  // Nothing of the run reads the preview: it is made in the background.
  ASSERT_TRUE(run("source_prep").has_value());
  // The stage can return before the proxy is finished, so the test waits before it looks for the
  // file.
  ASSERT_TRUE(pipeline::preview::wait_until_made(ids.video_id, nullptr));
  ASSERT_TRUE(fs::exists(app.data_dir / "cache" / "proxies" / (ids.video_id + ".mp4")));
  // Without this the stored cuts would already cover the request and nothing would be read from
  // the proxy.
  ASSERT_TRUE(config::artifacts::remove_artifact(ids.video_id, ArtifactKind::Shots));
  ASSERT_TRUE(run("shots").has_value());
  EXPECT_EQ(cuts_now(), from_source) << "the same cut, read from the proxy";
}

// A link is downloaded once: its download stands in for the proxy and the
// master, as a local file does. Its speech and pictures are read from it on
// the proxy's timeline, the Full HD master is the download itself (yt-dlp
// runs once), and the preview is made from it in the background.
TEST_F(AudioStages, ALinkIsDownloadedOnceAndStandsInForTheProxyAndTheMaster) {
  const fs::path source = cut_at_4s_source();
  const auto calls = app.data_dir / "yt-dlp-calls";
  fs::create_directories(app.data_dir);
  // A shell script takes the place of yt-dlp. It appends its arguments to the log, finds the value
  // that follows -o, puts mp4 in place of the extension pattern and copies the source file to that
  // path.
  source_test::StandInTool site("yt-dlp", "echo \"$*\" >> '" + calls.string() +
                                              "'\nout=''; prev=''\nfor a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; "
                                              "prev=\"$a\"; done\ncp '" + source.string() +
                                              "' \"$(printf '%s' \"$out\" | sed 's/%(ext)s/mp4/')\"\n");
  ids = source_test::add_video_job(db(), "url", "https://example.test/talk", 8.0);
  auto job = store::job::get(db(), ids.job_id).value();
  auto config = pipeline::job_config(job).value();
  config->range = {2.0, 7.0};
  config->layout.quality = domain::pipeline_config::RenderQuality::FullHd;
  const std::vector<StageDef> stages = {{"source_prep", "a"}, {"extract_audio", "b"}, {"shots", "c"},
                                        {"fetch_master", "d"}, {"cleanup", "e"}};
  ctx.emplace(pipeline::context::make_context(app, job, config, stages));
  ctx->db = db();
  const auto needs = pipeline::schedule::plan_job(*ctx);
  EXPECT_FALSE(ctx->picture_source.has_value()) << "nothing downloaded yet";
  // Speech and shots wait for source_prep here, unlike with a local file, since there is nothing
  // to read before the download.
  EXPECT_EQ(needs[1], (std::vector<std::size_t>{0}));
  EXPECT_EQ(needs[2], (std::vector<std::size_t>{0}));

  ASSERT_TRUE(run("source_prep").has_value());
  const auto download = ctx->downloads_dir / (ids.video_id + ".mp4");
  // Running source_prep fills in both sources on the live context, so the stages after it read the
  // download without planning again.
  ASSERT_TRUE(ctx->picture_source.has_value());
  ASSERT_TRUE(ctx->speech_source.has_value());
  EXPECT_EQ(ctx->picture_source->path, download);
  EXPECT_EQ(ctx->picture_source->offset_ms, 2000);
  EXPECT_EQ(ctx->speech_source->path, download);

  ASSERT_TRUE(run("extract_audio").has_value());
  expect_mono_pcm16_secs(speech(), 16000, 5.0);
  ASSERT_TRUE(run("shots").has_value());
  auto shots = config::artifacts::read_json(config::artifacts::video_artifact_path(ids.video_id, ArtifactKind::Shots));
  ASSERT_TRUE(shots && *shots);
  ASSERT_EQ((**shots)["cuts"].size(), 1u) << (**shots).dump();
  EXPECT_NEAR((**shots)["cuts"][0].get<double>(), 2000, 40);
  // Without a waiting clip, fetch_master would skip for lack of work, and its result would say
  // nothing about the download.
  source_test::add_clips(db(), ids, {{0, 1000}});
  auto fetched = run("fetch_master");
  ASSERT_TRUE(fetched.has_value());
  EXPECT_TRUE(*fetched) << "the download is the master: nothing more to fetch";

  std::ifstream in(calls);
  const std::string ran((std::istreambuf_iterator<char>(in)), {});
  // One call writes one line, so the number of line breaks is the number of downloads.
  EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 1) << ran;
  EXPECT_THAT(ran, testing::HasSubstr("res:1080"));

  ASSERT_TRUE(pipeline::preview::wait_until_made(ids.video_id, nullptr));
  const auto proxy = ctx->proxies_dir / (ids.video_id + ".mp4");
  auto made = clients::ffmpeg::probe_info(proxy.string());
  ASSERT_TRUE(made);
  // The preview is made from the 810-line download, brought down to 720 and cut to the 5 seconds
  // of the range.
  EXPECT_EQ(made->height, 720u);
  EXPECT_NEAR(made->duration_secs, 5.0, 0.1);
  // The video's row points at the finished preview and not at the download, which stays on disk
  // beside it.
  EXPECT_EQ(store::video::source_info(db(), ids.video_id).value().local_path, proxy.string());
  EXPECT_TRUE(fs::exists(download)) << "kept for later runs of another range";
}

}  // namespace
