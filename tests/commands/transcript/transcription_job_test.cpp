// Transcriptions end to end through the dispatcher, as the Transcripts page
// runs them: a spoken audio file, and a spoken video served as a link by a
// loopback web server that Debian's yt-dlp fetches with its generic
// extractor. Each job is created, started and waited for; its transcript is
// read, corrected and exported in the four formats, rendered and saved; the
// subtitle files are read back by ffmpeg.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "clients/ffmpeg_tool.hpp"
#include "commands/data/command_support.hpp"
#include "config/cancel.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSpeech =
    "she sells sea shells by the sea shore. please remember to bring your notebook. "
    "the weather is nice today.";

// One folder of generated media per test process, outside the data directory
// (which every test empties).
const fs::path& media_dir() {
  static const fs::path dir = test_support::process_temp_dir("brolvek-transcription");
  return dir;
}

fs::path spoken_wav() {
  const fs::path voice = media_dir() / "voice.wav";
  if (fs::exists(voice)) return voice;
  auto said = clients::ffmpeg::run_captured("/usr/bin/espeak-ng", {"-v", "en-us", "-w", voice.string(), kSpeech}, 60'000);
  if (!said || !said->success()) throw std::runtime_error("espeak-ng failed");
  return voice;
}

fs::path spoken_video() {
  return test_support::make_media(media_dir(), "talk.mp4",
                                  {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=15", "-i", spoken_wav().string(),
                                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                   "-shortest"});
}

// Serves one folder on a free loopback port until destroyed.
class LoopbackSite {
 public:
  explicit LoopbackSite(const fs::path& root) {
    server_.set_mount_point("/", root.string());
    // Bound and listening from here on: requests wait until the thread accepts them.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackSite() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& file) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + file; }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

class TranscriptionJob : public test_support::CommandTest {
 protected:
  void TearDown() override {
    if (auto key = config::cancel::current()) config::cancel::cancel(*key);
    wait_for_free_slot();
    CommandTest::TearDown();
  }

  static void wait_for_free_slot() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (config::cancel::current() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Starts the job and polls it until it ends; its last row.
  json run(const json& job) {
    EXPECT_EQ(call("start_pipeline", {{"jobId", job["id"]}}).body, "null");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    json row;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      row = ok("get_job", {{"jobId", job["id"]}});
    } while ((row["status"] == "running" || row["status"] == "queued") && std::chrono::steady_clock::now() < deadline);
    wait_for_free_slot();
    return row;
  }

  std::string render(const std::string& video_id, const std::string& format, const json& options = json::object()) {
    auto text = ok("render_transcript", {{"videoId", video_id}, {"format", format}, {"options", options}});
    return text.is_string() ? text.get<std::string>() : std::string();
  }

  // Reads, corrects and exports a finished transcription in every format.
  void correct_and_export(const std::string& video_id) {
    auto details = ok("get_transcript_details", {{"videoId", video_id}});
    EXPECT_EQ(details["origin"], "transcribe");
    EXPECT_EQ(details["transcript"]["language"], "english");
    const auto& segments = details["transcript"]["segments"];
    ASSERT_FALSE(segments.empty());
    ASSERT_FALSE(segments[0]["words"].empty());
    EXPECT_EQ(details["speakers"].size(), segments.size());

    // The first word corrected, the first segment given to speaker 1, named Ann.
    const json edits = {{"speaker_names", {{"1", " Ann "}}},
                        {"segment_speakers", {{"0", 1}}},
                        {"word_edits", {{"0", "Corrected"}}}};
    EXPECT_TRUE(ok("update_transcript_edits", {{"videoId", video_id}, {"edits", edits}}).is_string());
    details = ok("get_transcript_details", {{"videoId", video_id}});
    EXPECT_EQ(details["edits"]["speaker_names"]["1"], "Ann");
    EXPECT_TRUE(details["edited_at"].is_string());

    const auto txt = render(video_id, "txt");
    EXPECT_TRUE(txt.starts_with("Ann  [0:0")) << txt;
    EXPECT_NE(txt.find("Corrected"), std::string::npos) << txt;
    const auto json_export = json::parse(render(video_id, "json"));
    EXPECT_EQ(json_export["segments"][0]["words"][0]["text"], "Corrected");
    EXPECT_EQ(json_export["segments"][0]["words"][0]["edited"], true);
    EXPECT_EQ(json_export["segments"][0]["speaker"], "Ann");
    EXPECT_TRUE(render(video_id, "srt").starts_with("1\n00:00:0")) << render(video_id, "srt");
    EXPECT_TRUE(render(video_id, "vtt").starts_with("WEBVTT\n\n00:00:0")) << render(video_id, "vtt");

    const fs::path out = data_dir() / "exports";
    fs::create_directories(out);
    for (const char* format : {"txt", "srt", "vtt", "json"}) {
      const auto dest = (out / (std::string("talk.") + format)).string();
      EXPECT_EQ(ok("save_transcript", {{"videoId", video_id}, {"format", format}, {"options", json::object()},
                                       {"destPath", dest}}),
                dest);
      std::ifstream in(dest, std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), render(video_id, format)) << format;
    }
    expect_ffmpeg_reads(out / "talk.srt");
    expect_ffmpeg_reads(out / "talk.vtt");
  }

  // ffmpeg turns the subtitle file into ASS without a complaint, one
  // dialogue line per cue.
  static void expect_ffmpeg_reads(const fs::path& subtitles) {
    std::ifstream in(subtitles);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::size_t cues = 0;
    for (auto at = text.find(" --> "); at != std::string::npos; at = text.find(" --> ", at + 1)) ++cues;
    ASSERT_GT(cues, 0u) << text;
    auto read = clients::ffmpeg::run_captured("/usr/bin/ffmpeg",
                                              {"-v", "error", "-nostdin", "-i", subtitles.string(), "-f", "ass", "-"},
                                              60'000);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->success()) << read->err;
    EXPECT_EQ(read->err, "") << subtitles;
    std::size_t dialogues = 0;
    for (auto at = read->out.find("\nDialogue:"); at != std::string::npos; at = read->out.find("\nDialogue:", at + 1)) {
      ++dialogues;
    }
    EXPECT_EQ(dialogues, cues) << subtitles;
  }
};

TEST_F(TranscriptionJob, OfASpokenAudioFile) {
  const fs::path file = data_dir() / "voice.wav";
  fs::copy_file(spoken_wav(), file);
  const auto job = ok("create_transcription",
                      {{"input", {{"source", {{"type", "file"}, {"path", file.string()}, {"file_name", "voice.wav"},
                                              {"duration_secs", 8.5}, {"has_video", false},
                                              {"file_size_bytes", fs::file_size(file)}}}}}});
  const auto stages = ok("get_pipeline_stages", {{"jobId", job["id"]}});
  ASSERT_EQ(stages.size(), 5u);
  EXPECT_EQ(stages[0]["id"], "fetch_media");
  EXPECT_EQ(stages[4]["id"], "cleanup");

  const auto row = run(job);
  ASSERT_EQ(row["status"], "completed") << row.dump();
  EXPECT_EQ(row["progress"], 1.0);
  correct_and_export(job["video_id"]);
}

TEST_F(TranscriptionJob, OfALinkFetchedByYtDlp) {
  const fs::path site = data_dir() / "site";
  fs::create_directories(site);
  fs::copy_file(spoken_video(), site / "talk.mp4");
  LoopbackSite server(site);
  const auto job = ok("create_transcription",
                      {{"input", {{"source", {{"type", "url"}, {"url", server.url("talk.mp4")}, {"title", "Talk"},
                                              {"duration_secs", 8.5}, {"extractor", "generic"}}}}}});
  const auto row = run(job);
  ASSERT_EQ(row["status"], "completed") << row.dump();

  // The link's sound was downloaded into the media cache and is what the page plays.
  const auto video = ok("get_video", {{"videoId", job["video_id"]}});
  ASSERT_TRUE(video["local_path"].is_string());
  EXPECT_EQ(fs::path(video["local_path"].get<std::string>()).parent_path(), data_dir() / "cache" / "media");
  EXPECT_EQ(video["source_id"], "generic");
  EXPECT_EQ(ok("get_transcript_details", {{"videoId", job["video_id"]}})["media_path"], video["local_path"]);
  correct_and_export(job["video_id"]);

  // Deleting the transcription takes its downloaded sound with it.
  EXPECT_EQ(call("delete_transcription", {{"videoId", job["video_id"]}}).body, "null");
  EXPECT_FALSE(fs::exists(video["local_path"].get<std::string>()));
}

}  // namespace
