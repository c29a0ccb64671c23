/*
 * Checks the detection stage from prompt text to candidates file. The first tests call the helpers
 * that build the prompt, estimate tokens and split a transcript into overlapping windows. The
 * fixture's tests then save a transcript, install a handler that plays the model, run the stage
 * and compare the written file, the log and the requests sent. The handlers tell windows apart by
 * the first segment number in the request, so they depend on the window arithmetic worked out for
 * the long transcripts. A handler has to be installed before the run that it answers.
 */
#include "pipeline/detect/stage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "selection_support.hpp"

namespace {

namespace detect = pipeline::detect;
using config::artifacts::ArtifactKind;
using config::artifacts::Gender;
using config::artifacts::SpeakerInfo;
using detect::Window;
using selection_test::Segment;
using selection_test::Transcript;

TEST(DetectPrompt, BuiltInTemplateTailAndReply) {
  detect::DetectSettings settings;
  const auto text = detect::build_prompt(settings, "english", false, {});
  EXPECT_TRUE(text.starts_with("Analyze the transcript of a longer podcast video"));
  EXPECT_NE(text.find("roughly 15 to 180 seconds"), std::string::npos);
  EXPECT_NE(text.find("entire discussions.\nWrite the title and reason in English. Prefer fewer"), std::string::npos);
  EXPECT_NE(text.find("return at most 12, only"), std::string::npos);
  EXPECT_TRUE(text.ends_with("complete story.\nRespond with JSON only, matching the provided schema: an object "
                             "with a \"clips\" array. Each item has start_seg, end_seg, a punchy title/hook, and a "
                             "one-line reason it's compelling. The title is the headline the clip is posted with, so "
                             "keep it to 6-10 words \u2014 a short, readable headline, never a sentence or a summary. "
                             "Do NOT score the moments."));
  // An opening brace pair left in the text would mean that a placeholder was not filled in.
  EXPECT_EQ(text.find("{{"), std::string::npos);

  // A prompt made of blanks counts as none and falls back to the built-in template.
  settings.prompt = " \n\t ";
  EXPECT_EQ(detect::build_prompt(settings, "english", false, {}), text);

  // A custom prompt replaces the opening part but not the fixed instructions that follow it. Its
  // leading blanks are kept, known placeholders are filled in, and an unknown one such as
  // {{other}} passes through unchanged.
  settings.prompt = "  Mine: {{content_type}} {{max_clips}} {{language}} {{other}}";
  settings.content_type = "lecture";
  // The upper length named in the prompt is three times max_secs, so 90 gives 270.
  settings.max_secs = 90;
  const auto own = detect::build_prompt(settings, "", false, {});
  EXPECT_TRUE(own.starts_with("  Mine: lecture 12 the same language as the transcript {{other}}\nIdentify each"));
  EXPECT_NE(own.find("roughly 15 to 270 seconds"), std::string::npos);
}

TEST(DetectPrompt, SpeakerNoteAndLanguageTable) {
  detect::DetectSettings settings;
  const auto tagged = detect::build_prompt(settings, "english", true, {});
  EXPECT_NE(tagged.find("overlapping speaker).\nWrite the title"), std::string::npos);
  // The speakers are passed out of order and one has no known gender: the note sorts them by
  // number and leaves that one out.
  const auto hinted = detect::build_prompt(
      settings, "english", true,
      {SpeakerInfo{3, Gender::Female}, SpeakerInfo{1, Gender::Male}, SpeakerInfo{2, Gender::Unknown}});
  EXPECT_NE(hinted.find("overlapping speaker). Inferred speaker genders (from voice analysis, a hint only): Speaker 1 "
                        "is male, Speaker 3 is female.\nWrite the title"),
            std::string::npos);

  // Blanks and letter case do not matter when looking for "unknown". Only the first character is
  // raised, by Unicode rules, so a leading sharp s becomes two letters.
  const std::pair<std::string_view, std::string_view> languages[] = {
      {"english", "English"},        {"  Unknown ", "the same language as the transcript"},
      {"", "the same language as the transcript"}, {"UNKNOWN", "the same language as the transcript"},
      {"\u00f1and\u00fa", "\u00d1and\u00fa"}, {"\u00dfa", "SSa"},
  };
  for (const auto& [language, phrase] : languages) EXPECT_EQ(detect::language_phrase(language), phrase) << language;

  EXPECT_EQ(detect::known_speaker_genders({{1, Gender::Unknown}, {2, Gender::Female}, {3, Gender::Male}}),
            (std::vector<SpeakerInfo>{{2, Gender::Female}, {3, Gender::Male}}));
  // When no gender is known the result is empty, so the prompt gets no heading without entries.
  EXPECT_TRUE(detect::speaker_gender_lines(detect::speaker_gender_hints({{4, Gender::Unknown}})).empty());
}

TEST(DetectWindows, TokenEstimatesBudgetsAndWindowsTable) {
  std::vector<Segment> segments;
  for (const char* text : {"", "abcd", "abcdefg", "\u00e9\u00e9\u00e9\u00e9", " padded  "})
    segments.push_back(Segment{text, 0, 0, {}});
  // The estimates follow 18 plus a quarter of the characters, rounded down: 7 characters give 18 +
  // 1 = 19. Characters count rather than bytes, since four accented letters give 19 although they
  // take 8 bytes. The blanks around "padded" count too: 9 characters give 20, where the 6 letters
  // alone would give 19.
  EXPECT_EQ(detect::segment_token_estimates(segments), (std::vector<std::uint64_t>{18, 19, 19, 19, 20}));

  detect::DetectSettings settings;
  // The budget is what the prompt leaves over, held between 1024 and 8000. A prompt of 400
  // characters is about 100 tokens and would leave far more than 8000. One of 60000 is about 15000
  // tokens and would leave less than nothing, so the lower bound applies. One of 40000 falls in
  // between and gives 4064.
  EXPECT_EQ(detect::window_budget(settings, std::string(400, 'x')), 8000u);
  EXPECT_EQ(detect::window_budget(settings, std::string(60000, 'x')), 1024u);
  EXPECT_EQ(detect::window_budget(settings, std::string(40000, 'x')), 16384u - 10000 - 2048 - 272);

  struct Case {
    const char* name;
    std::vector<std::uint64_t> estimates;
    std::uint64_t budget;
    std::vector<Window> windows;
  };
  // The overlaps agree with 0.15 of the segments in a window, rounded to the nearest whole: 10
  // segments give 2, 4 give 1 and 3 give 0. A window closes before the segment that would exceed
  // the budget, but it takes at least one segment, so an estimate of 5000 against a budget of 1000
  // still gets a window and the split moves on.
  const Case cases[] = {
      {"thirty of 100", std::vector<std::uint64_t>(30, 100), 1000, {{0, 10}, {8, 18}, {16, 26}, {24, 30}}},
      {"three-segment windows do not overlap", std::vector<std::uint64_t>(6, 100), 300, {{0, 3}, {3, 6}}},
      {"four-segment windows overlap by one", std::vector<std::uint64_t>(7, 100), 400, {{0, 4}, {3, 7}}},
      {"a segment above the budget stands alone", {100, 5000, 100}, 1000, {{0, 1}, {1, 2}, {2, 3}}},
      {"nothing", {}, 1000, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detect::token_windows(c.estimates, c.budget, 0.15f), c.windows) << c.name;

  // The third number is the speaker, and 0 means that none was found, which becomes an empty
  // optional.
  const std::vector<config::artifacts::SegmentSpeaker> diarized{{0, 1, 2}, {1, 2, 0}, {2, 3, 1}};
  EXPECT_EQ(detect::segment_speakers(diarized, 3), (detect::SegmentSpeakers{2, std::nullopt, 1}));
  // Three entries cannot be matched to four segments by position, so the whole result is left
  // without speakers instead of tagging the wrong lines.
  EXPECT_EQ(detect::segment_speakers(diarized, 4), detect::SegmentSpeakers(4));
}

// Seventeen segments of 4 000 characters (1 018 tokens each): the default
// budget of 8 000 takes seven per window, so the windows are [0, 7),
// [6, 13) and [12, 17).
Transcript long_transcript() {
  Transcript t{"english", {}};
  // Segment k starts at 20000·k and ends 19000 later, so the times expected below can be worked
  // out from segment numbers: segments 1 to 2 run from 20000 to 59000.
  for (int k = 0; k < 17; ++k)
    t.segments.push_back(Segment{std::string(4000, static_cast<char>('a' + k)), 20000 * k, 20000 * k + 19000, {}});
  return t;
}

// The window a request carries, by its first segment number.
int window_of(const selection_test::Request& r) {
  // The blank after the number is part of the match, so that a longer number starting with the
  // same digit is not taken for this window.
  if (r.user.starts_with("Transcript segments:\n#0 ")) return 0;
  if (r.user.starts_with("Transcript segments:\n#6 ")) return 1;
  if (r.user.starts_with("Transcript segments:\n#12 ")) return 2;
  return -1;
}

// The doubled braces are how fmt writes a single one. The title goes in unescaped, so it must not
// contain quotes or backslashes.
std::string clip_answer(int start_seg, int end_seg, std::string_view title) {
  return fmt::format(R"({{"clips":[{{"start_seg":{},"end_seg":{},"title":"{}","reason":"r"}}]}})", start_seg, end_seg,
                     title);
}

// Runs the stage with fixed detection settings against the cloud model that the handler set by
// serve plays. The content type "talk" is what the tests look for in the system prompt.
class DetectStage : public selection_test::CloudStageTest {
 protected:
  error::Result<void> run(const std::string& video, const std::string& job) {
    domain::pipeline_config::DetectionConfig detection{"talk", {15, 60}, "", std::nullopt};
    return detect::run_detect_stage(db(), video, job, detection, selection_test::cloud_model(), slot, {});
  }
};

TEST_F(DetectStage, WindowsAnsweredInWindowOrder) {
  serve([](const selection_test::Request& r) {
    switch (window_of(r)) {
      case 0: return selection_test::answer(clip_answer(1, 2, "First"));
      // This answer is both fenced and reversed. The stage still reads it and swaps the pair, so
      // segments 7 to 9 give 140000 to 199000. Segment numbers refer to the whole transcript, not
      // to a position in the window.
      case 1: return selection_test::answer("```json\n" + clip_answer(9, 7, "Second") + "\n```");
      case 2: return selection_test::answer(R"({"clips":[]})");
    }
    return test_servers::error_reply(400, "unexpected window");
  });
  const auto video = fresh_id("video");
  const auto job = fresh_id("job");
  save_transcript(video, long_transcript());
  ASSERT_TRUE(run(video, job).has_value());
  // Candidates stand in the order of their windows, whichever answer arrives first, and a window
  // with an empty list adds nothing.
  EXPECT_EQ(job_file(video, job, ArtifactKind::Candidates),
            R"([{"start_ms":20000,"end_ms":59000,"title":"First","reason":"r"},)"
            R"({"start_ms":140000,"end_ms":199000,"title":"Second","reason":"r"}])");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.run_tag, "brolvek-detect-" + job);
    EXPECT_TRUE(r.system.starts_with("Analyze the transcript of a longer talk video"));
  }
}

TEST_F(DetectStage, ToleratedFailuresCostOnlyTheirWindow) {
  serve([](const selection_test::Request& r) {
    // Windows 0 and 1 are refused and window 2 answers, which is enough for the stage to succeed
    // with what it has.
    return window_of(r) == 2 ? selection_test::answer(clip_answer(12, 13, "Third")) : selection_test::rate_limited();
  });
  const auto video = fresh_id("video");
  const auto job = fresh_id("job");
  save_transcript(video, long_transcript());
  testing::internal::CaptureStderr();
  const auto ran = run(video, job);
  // The capture is ended before the first assertion that can leave the test, so stderr is restored
  // even when the run failed.
  const auto log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran.has_value()) << ran.error().text;
  EXPECT_NE(log.find("[detect] 2/3 chunks failed and were skipped\n"), std::string::npos) << log;
  EXPECT_EQ(job_file(video, job, ArtifactKind::Candidates),
            R"([{"start_ms":240000,"end_ms":279000,"title":"Third","reason":"r"}])");
}

TEST_F(DetectStage, FailuresThatEndTheStageWriteNothing) {
  const auto video = fresh_id("video");
  save_transcript(video, long_transcript());

  // With the same refusal for each window there is no result to keep, so the error of the model
  // call becomes the stage's own.
  serve([](const selection_test::Request&) { return selection_test::rate_limited(); });
  auto job = fresh_id("job");
  auto ran = run(video, job);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().kind, error::ErrorKind::OpenAi);
  EXPECT_EQ(ran.error().llm.kind, error::LlmFailureKind::RateLimited);
  EXPECT_EQ(job_file(video, job, ArtifactKind::Candidates), "<none>");

  // A video without a saved transcript fails with an error that names the step to run first.
  ran = run(fresh_id("video"), job);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), error::detect("no transcript for video \u2014 run transcribe first"));
}

TEST_F(DetectStage, AnAnswerThatDoesNotReadIsAskedAgainThenCostsOnlyItsWindow) {
  const auto video = fresh_id("video");
  save_transcript(video, long_transcript());
  // The long tail makes it visible whether the log and the error shorten the answer they quote.
  const std::string prose = "I looked through the transcript carefully. " + std::string(3000, 'z');
  struct Case {
    const char* name;
    int prose_answers;             // how many times window 1 answers prose before it answers clips
    std::string other_windows;     // what windows 0 and 2 answer
    std::string candidates;        // the file written, or "<none>" when the stage fails
  };
  const std::string first = R"({"start_ms":20000,"end_ms":59000,"title":"A","reason":"r"})";
  const std::string second = R"({"start_ms":140000,"end_ms":199000,"title":"B","reason":"r"})";
  // Windows 0 and 2 give the same moment, which appears twice in the file because the stage does
  // not merge duplicates. In the last case those windows read well but find nothing: a skipped
  // window is tolerated only when another one yields a moment, otherwise the empty result would
  // hide the failure.
  const Case cases[] = {
      {"second answer reads", 1, clip_answer(1, 2, "A"), "[" + first + "," + second + "," + first + "]"},
      {"window skipped", 5, clip_answer(1, 2, "A"), "[" + first + "," + first + "]"},
      {"no moment anywhere", 5, R"({"clips":[]})", "<none>"},
  };
  for (const auto& c : cases) {
    // The counter is shared with the handler, which runs on the server's side, hence the atomic
    // behind a shared pointer. Each case starts again from 0.
    auto asked = std::make_shared<std::atomic<int>>(0);
    serve([&c, &prose, asked](const selection_test::Request& r) {
      if (window_of(r) != 1) return selection_test::answer(c.other_windows);
      return ++*asked <= c.prose_answers ? selection_test::answer(prose) : selection_test::answer(clip_answer(7, 9, "B"));
    });
    const auto job = fresh_id("job");
    testing::internal::CaptureStderr();
    const auto ran = run(video, job);
    const auto log = testing::internal::GetCapturedStderr();
    // A window is asked at most twice. With 1 prose answer the second one reads, and with 5 the
    // stage gives up after the second, so both come to 2.
    EXPECT_EQ(asked->load(), std::min(c.prose_answers + 1, 2)) << c.name;
    EXPECT_EQ(job_file(video, job, ArtifactKind::Candidates), c.candidates) << c.name;
    // The answer is logged cut short, never whole.
    EXPECT_NE(log.find("I looked through the transcript carefully. zzz"), std::string::npos) << c.name;
    EXPECT_EQ(log.find(std::string(400, 'z')), std::string::npos) << c.name;
    if (c.candidates == "<none>") {
      ASSERT_FALSE(ran.has_value()) << c.name;
      EXPECT_TRUE(pipeline::detect::is_unreadable_answer(ran.error())) << ran.error().text;
      EXPECT_EQ(ran.error().text.find(std::string(300, 'z')), std::string::npos) << c.name;
      EXPECT_TRUE(ran.error().text.ends_with("zzz\u2026")) << ran.error().text;
    } else {
      EXPECT_TRUE(ran.has_value()) << c.name << ": " << ran.error().text;
    }
  }
}

TEST_F(DetectStage, AFailureThatEndsTheStageStopsTheOtherWorkers) {
  // Thirty segments make five windows; two workers take [0, 3) and [3, 5).
  // Window 0 meets a spent account while window 3 is under way: window 4
  // must not be asked for, nor window 1.
  Transcript t{"english", {}};
  // Seven segments fit a window and neighbours share one, so the windows start at segments 0, 6,
  // 12, 18 and 24. The second worker therefore begins with #18.
  for (int k = 0; k < 30; ++k)
    t.segments.push_back(Segment{std::string(4000, static_cast<char>('a' + k % 26)), 20000 * k, 20000 * k + 19000, {}});
  const auto video = fresh_id("video");
  save_transcript(video, t);
  ::setenv("BROLVEK_DETECT_WORKERS", "2", 1);
  auto refused = std::make_shared<std::atomic<bool>>(false);
  auto other_asked = std::make_shared<std::atomic<bool>>(false);
  serve([refused, other_asked](const selection_test::Request& r) {
    if (r.user.starts_with("Transcript segments:\n#0 ")) {
      // Refused only once the other worker's window is under way, however
      // late a loaded machine starts that worker.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // The deadline keeps the handler from waiting forever if the second worker never sends a
      // request. The test then fails on the list of requests instead of hanging.
      while (!*other_asked && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      *refused = true;
      return test_servers::error_reply(402, {{"error", {{"code", "insufficient_quota"}}}});
    }
    *other_asked = true;
    while (!*refused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The delay gives the refusal time to reach the stage before this window is answered. Without
    // it the second worker could move on to window 4 before it learns that it has to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return selection_test::answer(clip_answer(20, 21, "Late"));
  });
  const auto ran = run(video, fresh_id("job"));
  ::unsetenv("BROLVEK_DETECT_WORKERS");
  // The worker count is unset before this assertion, which leaves the test on failure, so the
  // setting does not carry over into later tests.
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().llm.kind, error::LlmFailureKind::Billing);
  std::vector<std::string> firsts;
  // Each request is cut at the blank after its first segment number, leaving the header and that
  // number to identify the window.
  for (const auto& r : requests()) firsts.push_back(r.user.substr(0, r.user.find(' ', r.user.find('#'))));
  // The two workers send independently, so the order of arrival is not fixed.
  std::ranges::sort(firsts);
  EXPECT_EQ(firsts, (std::vector<std::string>{"Transcript segments:\n#0", "Transcript segments:\n#18"}));
}

TEST_F(DetectStage, EmptyTranscriptAndSpeakerTags) {
  serve([](const selection_test::Request&) { return selection_test::answer(clip_answer(0, 1, "Pair")); });
  auto video = fresh_id("video");
  auto job = fresh_id("job");
  save_transcript(video, Transcript{"english", {}});
  ASSERT_TRUE(run(video, job).has_value());
  // An empty transcript is a success: the file is written with an empty list, and no request is
  // sent for it.
  EXPECT_EQ(job_file(video, job, ArtifactKind::Candidates), "[]");
  EXPECT_TRUE(requests().empty());

  video = fresh_id("video");
  Transcript two{"english", {Segment{"  Hello there ", 75400, 80000, {}}, Segment{"Hi", 80000, 95000, {}}}};
  save_transcript(video, two);
  // The second segment has speaker 0 and so gets no tag in the request. The genders are listed
  // separately, which is why speaker 1 is named in the prompt although no segment is tagged with
  // it.
  config::artifacts::DiarizationAnalysis diarization{video, "m", 2, {{75400, 80000, 2}, {80000, 95000, 0}},
                                                     {{1, Gender::Male}, {2, Gender::Female}}};
  ASSERT_TRUE(config::artifacts::write_diarization(video, ArtifactKind::Diarize, diarization).has_value());
  ASSERT_TRUE(run(video, job).has_value());
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  // The text is trimmed and the start is rounded down to whole seconds, so 75400 ms shows as 1:15.
  EXPECT_EQ(sent[0].user, "Transcript segments:\n#0 [1:15] [Speaker 2] Hello there\n#1 [1:20] Hi\n");
  EXPECT_NE(sent[0].system.find("Speaker 1 is male, Speaker 2 is female."), std::string::npos);
}

}  // namespace
