// The transcript commands through the dispatcher: creating and deleting
// transcriptions, checking and storing corrections, the details and the
// exports, on transcripts written straight into the artifacts tree.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>

#include "commands/data/command_support.hpp"
#include "commands/export/export.hpp"
#include "commands/transcript.hpp"
#include "config/artifacts.hpp"
#include "config/cancel.hpp"
#include "pipeline/transcribe/model.hpp"
#include "store/transcript.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pipeline::transcribe::Transcript;

class TranscriptCommands : public test_support::CommandTest {
 protected:
  void TearDown() override {
    if (auto key = config::cancel::current()) config::cancel::clear_if_current(*key);
    CommandTest::TearDown();
  }

  // A stored transcription of a file that exists: its video row and job.
  json create_file_transcription(const std::string& title = "talk.wav") {
    const fs::path file = data_dir() / title;
    std::ofstream(file) << "RIFF";
    return ok("create_transcription", {{"input", {{"source", {{"type", "file"}, {"path", file.string()},
                                                              {"file_name", title}, {"duration_secs", 12},
                                                              {"has_video", false}, {"file_size_bytes", 4}}}}}});
  }

  // Two segments: "Hello world." (2 words) at 0-1500 ms, "Bye." (1 word) at 2000-3000 ms.
  static Transcript two_segments() {
    return Transcript{"english",
                      {{"Hello world.", 0, 1500, {{"Hello", 0, 500, 0.9f}, {"world.", 600, 1500, 0.8f}}},
                       {"Bye.", 2000, 3000, {{"Bye.", 2000, 3000, 0.7f}}}}};
  }

  void write_transcript(const std::string& video_id, const Transcript& transcript = two_segments()) {
    const auto path = config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::Transcript);
    ASSERT_TRUE(config::artifacts::write_transcript(path, transcript).has_value());
  }

  void store_row(const std::string& video_id, std::int64_t offset_ms) {
    ASSERT_TRUE(store::transcript::insert_if_absent(db(), video_id, {"english", "Hello", 3000, 2, 3}, offset_ms));
  }

  void write_diarization(const std::string& video_id, std::vector<std::uint64_t> speakers) {
    config::artifacts::DiarizationAnalysis analysis{video_id, "test", 2, {}, {}};
    for (auto s : speakers) analysis.segments.push_back({0, 0, s});
    ASSERT_TRUE(config::artifacts::write_diarization(video_id, config::artifacts::ArtifactKind::Diarize, analysis));
  }

  // A video with a stored transcript, its row (offset 60 s) and the diarisation.
  std::string transcribed_video() {
    const auto video_id = create_file_transcription()["video_id"].get<std::string>();
    write_transcript(video_id);
    store_row(video_id, 60'000);
    write_diarization(video_id, {1, 2});
    return video_id;
  }

  std::string not_found(const std::string& text) { return test_support::expected_message(error::not_found(text)); }
  std::string invalid(const i18n::Msg& msg) { return test_support::expected_message(error::invalid_input(msg)); }
};

TEST_F(TranscriptCommands, CreateStoresTheSourceAndAQueuedJob) {
  const auto job = create_file_transcription();
  EXPECT_EQ(job["kind"], "transcribe");
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["pipeline_config"], nullptr);
  const auto video = ok("get_video", {{"videoId", job["video_id"]}});
  EXPECT_EQ(video["media_kind"], "audio");
  EXPECT_EQ(video["local_path"], video["source_path"]);
  EXPECT_EQ(video["width"], nullptr);

  // The array forms: [source] and ["url", url, title, duration, thumbnail, extractor].
  const auto link = ok("create_transcription", {{"input", json::array({json::array(
                                                    {"url", "https://example.com/v", "Talk", 90, "", ""})})}});
  const auto link_video = ok("get_video", {{"videoId", link["video_id"]}});
  EXPECT_EQ(link_video["duration_secs"], 90.0);
  EXPECT_EQ(link_video["source_id"], nullptr);
  EXPECT_EQ(link_video["thumbnail_path"], nullptr);
  EXPECT_EQ(link_video["local_path"], nullptr);

  // Any operation in the slot refuses the creation; nothing is stored.
  ASSERT_TRUE(config::cancel::begin("export:c1"));
  EXPECT_EQ(failure("create_transcription",
                    {{"input", {{"source", {{"type", "url"}, {"url", "https://e.com/v"}, {"title", "t"},
                                            {"duration_secs", 1}}}}}}),
            test_support::expected_message(error::busy(i18n::msg("error.busy.anotherJob"))));
  config::cancel::clear_if_current("export:c1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM video"), 2);
}

TEST_F(TranscriptCommands, CreateRefusesSourcesThatCannotBeTranscribed) {
  const fs::path present = data_dir() / "present.wav";
  std::ofstream(present) << "x";
  auto file = [](const std::string& path) {
    return json{{"input", {{"source", {{"type", "file"}, {"path", path}, {"file_name", "f"}, {"duration_secs", 1},
                                       {"has_video", true}, {"file_size_bytes", 1}}}}}};
  };
  auto link = [](const std::string& url) {
    return json{{"input", {{"source", {{"type", "url"}, {"url", url}, {"title", "t"}, {"duration_secs", 1}}}}}};
  };
  // Refused by the body: nothing a later stage could not reach.
  for (const auto& path : {std::string("present.wav"), (data_dir() / "absent.wav").string(), data_dir().string()}) {
    EXPECT_EQ(failure("create_transcription", file(path)), not_found("File not found: " + path)) << path;
  }
  for (const char* url : {"ftp://e.com/v", "http:///etc/passwd", "--exec=rm", "https://e.com/a b"}) {
    EXPECT_EQ(call("create_transcription", link(url)).status, 400) << url;
  }
  // Refused while decoding.
  const json undecodable[] = {
      {{"input", {{"source", {{"type", "File"}, {"path", present.string()}}}}}},
      {{"input", {{"source", {{"type", "url"}, {"url", "https://e.com"}, {"title", "t"}, {"duration_secs", 1},
                              {"thumbnail_url", nullptr}}}}}},
      {{"input", {{"source", {{"type", "file"}, {"path", present.string()}, {"file_name", "f"},
                              {"duration_secs", 1}, {"has_video", true}}}}}},
      {{"input", json::array()}},
      {{"input", json::array({json::array({"url", "https://e.com", "t", 1, "", "", "extra"})})}},
  };
  for (const auto& args : undecodable) {
    const auto answer = call("create_transcription", args);
    EXPECT_EQ(answer.status, 400) << args.dump();
    EXPECT_TRUE(answer.value.is_string()) << args.dump();  // the framework's refusal, not an error payload
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM video"), 0);
  const auto created = ok("create_transcription", file(present.string()));
  EXPECT_EQ(ok("get_video", {{"videoId", created["video_id"]}})["media_kind"], "video");
}

TEST_F(TranscriptCommands, DeleteRemovesTheVideoWithItsFilesUnlessItBelongsToGetClipsOrRuns) {
  const auto video_id = transcribed_video();
  const auto job_id = ok("list_transcripts", {{"offset", 0}, {"limit", 5}})[0]["job_id"].get<std::string>();
  const fs::path cached = data_dir() / "cache" / "audio" / (video_id + ".audio.wav");
  const fs::path other = data_dir() / "cache" / "audio" / "other.audio.wav";
  fs::create_directories(cached.parent_path());
  std::ofstream(cached) << "x";
  std::ofstream(other) << "x";

  ASSERT_TRUE(config::cancel::begin(job_id));
  EXPECT_EQ(failure("delete_transcription", {{"videoId", video_id}}),
            invalid(i18n::msg("error.busy.transcriptInProgress")));
  config::cancel::clear_if_current(job_id);
  ASSERT_TRUE(config::cancel::begin("another-job"));  // another video's run does not stop it
  EXPECT_EQ(call("delete_transcription", {{"videoId", video_id}}).body, "null");
  config::cancel::clear_if_current("another-job");

  EXPECT_EQ(count("SELECT COUNT(*) FROM video"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript"), 0);
  EXPECT_FALSE(fs::exists(config::artifacts::root() / video_id));
  EXPECT_FALSE(fs::exists(cached));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(failure("delete_transcription", {{"videoId", video_id}}), not_found("Video not found: " + video_id));

  // A Get Clips video stays.
  exec("INSERT INTO video (id, title, source_type, source_path) VALUES ('gc', 'G', 'file', '/g.mp4');"
       "INSERT INTO job (id, video_id, kind, pipeline_config) VALUES ('gj', 'gc', 'get-clips', '{}');");
  EXPECT_EQ(failure("delete_transcription", {{"videoId", "gc"}}), invalid(i18n::msg("error.transcript.belongsToVideo")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM video"), 1);
}

TEST_F(TranscriptCommands, EditsAreCheckedAgainstTheTranscript) {
  const auto video_id = transcribed_video();  // 2 segments, 3 words
  const auto stale = invalid(i18n::msg("error.transcript.stale"));
  const auto too_long = invalid(i18n::with(i18n::msg("error.transcript.nameTooLong"), "max", 60));
  std::string two_byte_60;
  for (int i = 0; i < 60; ++i) two_byte_60 += "\u00e9";
  struct Case {
    const char* name;
    json edits;
    std::string refusal;  // empty: stored
  } cases[] = {
      {"last segment and word", {{"segment_speakers", {{"1", 3}}}, {"word_edits", {{"2", ""}}}}, ""},
      {"segment past the end", {{"segment_speakers", {{"2", 1}}}}, stale},
      {"word past the end", {{"word_edits", {{"3", "x"}}}}, stale},
      {"60 two-byte letters", {{"speaker_names", {{"1", two_byte_60}}}}, ""},
      {"61 letters", {{"speaker_names", {{"1", std::string(61, 'a')}}}}, too_long},
      {"stale before too long",
       {{"speaker_names", {{"1", std::string(61, 'a')}}}, {"word_edits", {{"9", "x"}}}},
       stale},
  };
  for (const auto& c : cases) {
    auto answer = call("update_transcript_edits", {{"videoId", video_id}, {"edits", c.edits}});
    if (c.refusal.empty()) {
      EXPECT_EQ(answer.status, 200) << c.name << " " << answer.body;
      EXPECT_TRUE(answer.value.is_string()) << c.name;
    } else {
      EXPECT_EQ(answer.value["message"], c.refusal) << c.name;
    }
  }
  // Names trimmed, blank ones dropped, word texts kept as given; the record replaces the old one.
  ok("update_transcript_edits", {{"videoId", video_id},
                                 {"edits", {{"speaker_names", {{"1", "  Ann "}, {"2", " \u3000 "}}},
                                            {"word_edits", {{"0", " hi "}}}}}});
  auto details = ok("get_transcript_details", {{"videoId", video_id}});
  EXPECT_EQ(details["edits"], json::parse(R"({"speaker_names":{"1":"Ann"},"segment_speakers":{},"word_edits":{"0":" hi "}})"));
  EXPECT_TRUE(details["edited_at"].is_string());

  // Arguments that do not decode never reach the body.
  for (const json& edits : {json{{"word_edits", {{"-1", "x"}}}}, json{{"segment_speakers", {{"0", 4294967296}}}},
                            json{{"speaker_names", {{"1", 5}}}}, json::array({json::object(), json::object(),
                                                                              json::object(), json::object()})}) {
    EXPECT_EQ(call("update_transcript_edits", {{"videoId", video_id}, {"edits", edits}}).status, 400) << edits.dump();
  }
  // Without a transcript file, or for an id that is not a plain name.
  EXPECT_EQ(failure("update_transcript_edits", {{"videoId", "../x"}, {"edits", json::object()}}),
            not_found("Transcript not found: ../x"));
  fs::remove(config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::Transcript));
  EXPECT_EQ(failure("update_transcript_edits", {{"videoId", video_id}, {"edits", json::object()}}),
            not_found("Transcript not found: " + video_id));
}

// The Transcripts page lists a transcript by its opening words: they read as
// corrected, and as heard again once the corrections are taken back.
TEST_F(TranscriptCommands, TheListShowsTheOpeningWordsAsCorrected) {
  const auto video_id = transcribed_video();  // "Hello world." then "Bye."
  struct Case {
    const char* name;
    json edits;
    std::string preview;
  } cases[] = {
      {"first word corrected", {{"word_edits", {{"0", " Hi "}}}}, "Hi world. Bye."},
      {"second segment's word corrected", {{"word_edits", {{"2", "Goodbye."}}}}, "Hello world. Goodbye."},
      {"a whole segment deleted", {{"word_edits", {{"0", ""}, {"1", " "}}}}, "Bye."},
      {"speaker names only", {{"speaker_names", {{"1", "Ann"}}}}, "Hello world. Bye."},
      {"corrections taken back", json::object(), "Hello world. Bye."},
  };
  for (const auto& c : cases) {
    ok("update_transcript_edits", {{"videoId", video_id}, {"edits", c.edits}});
    const auto rows = ok("list_transcripts", {{"offset", 0}, {"limit", 10}});
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0]["transcript"]["preview"], c.preview) << c.name;
  }
}

TEST_F(TranscriptCommands, DetailsGatherTheVideoTranscriptSpeakersAndEdits) {
  const auto video_id = transcribed_video();
  auto details = call("get_transcript_details", {{"videoId", video_id}});
  ASSERT_EQ(details.status, 200) << details.body;
  const std::vector<std::string> keys = {"video", "origin", "offset_ms", "media_path", "transcript",
                                         "speakers", "diarized", "edits", "edited_at"};
  std::vector<std::string> order;
  const auto in_order = nlohmann::ordered_json::parse(details.body);
  for (const auto& [key, value] : in_order.items()) order.push_back(key);
  EXPECT_EQ(order, keys);
  EXPECT_EQ(details.value["origin"], "transcribe");
  EXPECT_EQ(details.value["offset_ms"], 60'000);
  EXPECT_EQ(details.value["media_path"], details.value["video"]["local_path"]);
  EXPECT_EQ(details.value["transcript"]["segments"].size(), 2u);
  EXPECT_FALSE(details.value["transcript"].contains("version"));
  EXPECT_EQ(details.value["speakers"], json::array({1, 2}));
  EXPECT_EQ(details.value["diarized"], true);
  EXPECT_EQ(details.value["edited_at"], nullptr);

  // A diarisation of another transcript, a deleted file, no row, a clip job.
  write_diarization(video_id, {1, 2, 3});
  fs::remove(details.value["video"]["local_path"].get<std::string>());
  exec("DELETE FROM transcript; INSERT INTO job (id, video_id, kind, pipeline_config) VALUES ('gj', '" + video_id + "', 'get-clips', '{}');");
  details = call("get_transcript_details", {{"videoId", video_id}});
  EXPECT_EQ(details.value["speakers"], json::array({nullptr, nullptr}));
  EXPECT_EQ(details.value["diarized"], false);
  EXPECT_EQ(details.value["media_path"], nullptr);
  EXPECT_EQ(details.value["offset_ms"], 0);
  EXPECT_EQ(details.value["origin"], "clips");
  EXPECT_EQ(details.value["edits"], json::parse(R"({"speaker_names":{},"segment_speakers":{},"word_edits":{}})"));

  fs::remove(config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::Transcript));
  EXPECT_EQ(failure("get_transcript_details", {{"videoId", video_id}}), not_found("Transcript not found: " + video_id));
  EXPECT_EQ(call("get_transcript_details", {{"videoId", 5}}).status, 400);
}

// The stored text goes into the answer as it is; a file in another layout is
// read through the record, and a damaged one fails as the record reader says.
TEST_F(TranscriptCommands, DetailsHandTheStoredTextThroughAndReadOtherLayoutsThroughTheRecord) {
  const auto video_id = transcribed_video();
  const auto path = config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::Transcript);
  const auto written = pipeline::transcribe::to_json(two_segments()).value();
  // The answer's transcript as text: the page parses exactly these bytes.
  auto transcript_text = [](const std::string& body) {
    const auto from = body.find("\"transcript\":") + 13;
    return body.substr(from, body.find(",\"speakers\":", from) - from);
  };
  const std::string as_stored = R"({"version":1,"language":"english","segments":[{"text":"Hi.","start_ms":0,"end_ms":500,"words":[{"word":"Hi.","start_ms":0,"end_ms":500,"probability":0.50}]}]})";
  const std::string pretty = nlohmann::ordered_json::parse(written).dump(2);
  struct Case {
    std::string name, file;
    std::optional<std::string> answer;  // none: fails as the record reader fails on the file
  };
  const std::vector<Case> cases = {
      {"the stage's own layout", pipeline::transcribe::file_json(two_segments()).value(), written},
      {"handed through byte for byte", as_stored, as_stored.substr(0, 1) + as_stored.substr(13)},
      {"another layout", pretty, written},
      {"an older file without a version", written, written},
      {"truncated", "{\"version\":1,\"language\":\"english\",\"segments\":[{\"text\":", std::nullopt},
      {"segments not a list", R"({"version":1,"language":"english","segments":{}})", std::nullopt},
      {"a segment not an object", R"({"version":1,"language":"english","segments":[7]})", std::nullopt},
      {"no language", R"({"version":1,"segments":[]})", std::nullopt},
      {"language twice", R"({"version":1,"language":"english","language":"german","segments":[]})", std::nullopt},
      {"a word not UTF-8", "{\"version\":1,\"language\":\"english\",\"segments\":[{\"text\":\"\xff\",\"start_ms\":0,"
                           "\"end_ms\":10,\"words\":[]}]}", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(config::artifacts::write_bytes(path, c.file)) << c.name;
    const auto details = call("get_transcript_details", {{"videoId", video_id}});
    if (c.answer) {
      ASSERT_EQ(details.status, 200) << c.name << ": " << details.body;
      EXPECT_EQ(transcript_text(details.body), *c.answer) << c.name;
    } else {
      const auto read = pipeline::transcribe::from_json(c.file);
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(failure("get_transcript_details", {{"videoId", video_id}}), test_support::expected_message(read.error()))
          << c.name;
    }
  }
}

TEST_F(TranscriptCommands, RenderTakesOptionsInBothFormsAndCutsByCharacters) {
  const auto video_id = transcribed_video();
  auto render = [&](const json& options, const json& extra = json::object()) {
    json args{{"videoId", video_id}, {"format", "txt"}, {"options", options}};
    args.update(extra);
    return call("render_transcript", args);
  };
  // Speaker 1 and 2 by diarisation, the offset of 60 s from the row.
  const std::string all_on = "Speaker 1  [1:00]\nHello world.\n\nSpeaker 2  [1:02]\nBye.\n";
  EXPECT_EQ(render(json::object()).value, all_on);
  EXPECT_EQ(render(json::array({false})).value, "[1:00] Hello world.\n[1:02] Bye.\n");
  EXPECT_EQ(render({{"align_to_source", false}, {"unknown", 1}}).value,
            "Speaker 1  [0:00]\nHello world.\n\nSpeaker 2  [0:02]\nBye.\n");
  EXPECT_EQ(render(json::object(), {{"maxChars", 0}}).value, "");
  EXPECT_EQ(render(json::object(), {{"maxChars", all_on.size()}}).value, all_on);
  EXPECT_EQ(render(json::object(), {{"maxChars", 9}}).value, "Speaker 1");
  for (const json& bad : {json{{"speakers", nullptr}}, json::array({true, true, true, true}), json("all"), json(nullptr)}) {
    EXPECT_EQ(render(bad).status, 400) << bad.dump();
  }
  EXPECT_EQ(render(json::object(), {{"maxChars", -1}}).status, 400);
  EXPECT_EQ(render(json::object(), {{"maxChars", 1.5}}).status, 400);
  EXPECT_EQ(call("render_transcript", {{"videoId", video_id}, {"format", "TXT"}, {"options", json::object()}}).status,
            400);

  // Characters beyond the first plane count once.
  ok("update_transcript_edits", {{"videoId", video_id}, {"edits", {{"speaker_names", {{"1", "\U0001F600"}}}}}});
  EXPECT_EQ(render(json::object(), {{"maxChars", 2}}).value, "\U0001F600 ");
}

TEST_F(TranscriptCommands, SaveReplacesTheFileThroughAWorkFile) {
  const auto video_id = transcribed_video();
  auto save = [&](const std::string& dest) {
    return call("save_transcript", {{"videoId", video_id}, {"format", "srt"}, {"options", json::object()},
                                    {"destPath", dest}});
  };
  const fs::path dest = data_dir() / "exports" / "talk.srt";
  fs::create_directories(dest.parent_path());
  std::ofstream(dest) << "old";
  // Files of the user's that look like a work file are none of ours.
  const fs::path users_part = dest.string() + ".part";
  std::ofstream(users_part) << "the user's own";
  const fs::path linked = data_dir() / "exports" / "linked.srt";
  fs::create_symlink(users_part, linked.string() + ".part");
  const auto saved = save(dest.string());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.value, dest.string());
  std::ifstream in(dest);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::string first_cue = "1\n00:01:00,000 --> 00:01:01,500\nSpeaker 1: Hello world.\n\n";
  EXPECT_EQ(text.substr(0, first_cue.size()), first_cue);
  ASSERT_EQ(save(linked.string()).status, 200);
  EXPECT_TRUE(fs::is_symlink(linked.string() + ".part"));
  std::ifstream users(users_part);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(users)), {}), "the user's own");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dest.parent_path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"talk.srt", "talk.srt.part", "linked.srt", "linked.srt.part"}));

  // A folder that does not exist or a relative path: nothing is written.
  EXPECT_EQ(save((data_dir() / "absent" / "talk.srt").string()).status, 400);
  EXPECT_FALSE(fs::exists(data_dir() / "absent"));
  EXPECT_EQ(save("talk.srt").status, 400);
  // A directory at the destination cannot be replaced: the rename fails and the work file goes.
  const auto before = std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator());
  fs::create_directories(data_dir() / "taken.srt" / "inside");
  EXPECT_EQ(save((data_dir() / "taken.srt").string()).status, 400);
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), before + 1);
  EXPECT_TRUE(fs::exists(data_dir() / "taken.srt" / "inside"));
}

// A save killed while it writes leaves its part file beside the destination:
// it was noted, so the next start-up removes it.
TEST_F(TranscriptCommands, APartLeftByAKilledSaveGoesAtTheNextStartUp) {
  const auto video_id = create_file_transcription()["video_id"].get<std::string>();
  write_transcript(video_id, Transcript{"english", {{std::string(64 * 1024, 'a'), 0, 1500, {}}}});
  const fs::path folder = data_dir() / "chosen";
  fs::create_directories(folder);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Killed by the file size limit midway through the text, as by a kill.
    const rlimit size{16 * 1024, 16 * 1024}, no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_FSIZE, &size);
    (void)commands::transcript::save_transcript_task(db(), video_id, commands::transcript::ExportFormat::Txt, {},
                                                     (folder / "talk.txt").string(),
                                                     commands::clip_export::work_root(data_dir()));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  ASSERT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  commands::clip_export::remove_leftovers(data_dir());
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(TranscriptCommands, ExportWithoutRowOrDiarisationHasNoSpeakersAndNoOffset) {
  const auto video_id = create_file_transcription()["video_id"].get<std::string>();
  write_transcript(video_id);
  const auto json_text = ok("render_transcript", {{"videoId", video_id}, {"format", "json"}, {"options", json::object()}});
  const auto value = json::parse(json_text.get<std::string>());
  EXPECT_EQ(value["offset_ms"], 0);
  EXPECT_EQ(value["speakers"], json::array());
  EXPECT_EQ(value["title"], "talk.wav");
  EXPECT_EQ(value["segments"][1]["speaker_id"], nullptr);
  EXPECT_EQ(failure("render_transcript", {{"videoId", "nobody"}, {"format", "txt"}, {"options", json::object()}}),
            test_support::expected_message(store::video::get(db(), "nobody").error()));
}

}  // namespace
