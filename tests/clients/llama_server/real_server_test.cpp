// The real llama-server that this program carries, on a tiny model with random
// weights made at test time: start and readiness, plain and streamed answers,
// a clip-detection answer under its schema, a server killed mid-answer, a
// model file that is not one, a cancel mid-answer, and two stages on one
// server. The model's words are noise; what is checked is the server's
// behaviour and how the application reads it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "clients/llama.hpp"
#include "clients/llm.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "pipeline/detect.hpp"
#include "support/model_stream.hpp"
#include "support/test_llm.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using std::chrono::milliseconds;
using test_support::CancelSlot;

// This process's assets tree: the carried server is installed into it by the
// first start, and models/ holds the random model under the built-in name.
struct RealAssets {
  fs::path root;
  fs::path model;

  static const RealAssets& get() {
    static const RealAssets assets = [] {
      RealAssets a;
      a.root = test_support::process_temp_dir("brolvek-llama-real");
      fs::create_directories(a.root / "models");
      a.model = a.root / "models" / "Qwen3.5-9B-UD-Q4_K_XL.gguf";
      fs::create_symlink(test_llm::random_model(), a.model);
      config::assets::set_root(a.root);
      test_llm::one_server_thread();
      return a;
    }();
    return assets;
  }
};

clients::llama::ServerOptions options(std::uint32_t parallel = 1) {
  return {RealAssets::get().model, std::nullopt, 4096 * parallel, false, parallel, true};
}

bool process_gone(pid_t pid) { return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH); }

// An answer that cannot end before thousands of characters.
const nlohmann::json kLongAnswer = {{"type", "string"}, {"minLength", 3000}};

pipeline::transcribe::Transcript two_segments() {
  pipeline::transcribe::Transcript transcript;
  transcript.language = "english";
  transcript.segments = {{"We built a boat out of old doors.", 0, 20'000, {}}, {"It floated for an hour.", 20'000, 45'000, {}}};
  return transcript;
}

// The answer's JSON document; the grammar lets the model wrap it in a code fence.
nlohmann::json json_of(std::string text) {
  if (text.starts_with("```json") && text.ends_with("```")) text = text.substr(7, text.size() - 10);
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace

TEST(RealLlamaServer, StartsOnTheRandomModelAndAnswersPlainAndStreamed) {
  auto server = clients::llama::LlamaServer::start(options());
  ASSERT_TRUE(server.has_value()) << error::display(server.error());
  EXPECT_EQ(::access((RealAssets::get().root / "bin" / "llama-server").c_str(), X_OK), 0);

  // Plain: one JSON document with the whole answer. Under a schema, as every
  // request of the application is: free noise may hold the chat format's own
  // markup, which the server then fails to read back.
  clients::http::Request plain;
  plain.method = "POST";
  plain.url = (*server)->base_url + "/v1/chat/completions";
  plain.headers = {{"Content-Type", "application/json"}};
  auto body_json = clients::llama::chat_request_body("You answer in JSON.", "Say yes.", {{"type", "boolean"}}, 64);
  body_json["stream"] = false;
  plain.body = body_json.dump();
  auto sent = clients::http::send(*(*server)->agent, std::move(plain), config::cancel::is_cancelled);
  ASSERT_TRUE(sent.has_value()) << sent.error().text;
  EXPECT_EQ(sent->status(), 200);
  const auto body = nlohmann::json::parse(sent->read_all(config::cancel::is_cancelled).value_or("null"), nullptr, false);
  ASSERT_TRUE(body.is_object()) << body;
  EXPECT_TRUE(json_of(body["choices"][0]["message"]["content"].get<std::string>()).is_boolean()) << body;
  EXPECT_GT(body["usage"]["completion_tokens"].get<int>(), 0) << body;

  // Streamed, the way every stage asks: the answer follows its schema.
  const nlohmann::json schema = {{"type", "object"},
                                 {"additionalProperties", false},
                                 {"required", {"ok"}},
                                 {"properties", {{"ok", {{"type", "boolean"}}}}}};
  auto answer = clients::llama::backend(**server)->complete("You answer in JSON.", "Is it ok?", schema, 400);
  ASSERT_TRUE(answer.has_value()) << error::display(answer.error());
  const auto document = json_of(*answer);
  ASSERT_TRUE(document.is_object()) << *answer;
  EXPECT_TRUE(document["ok"].is_boolean()) << *answer;

  const pid_t pid = (*server)->child->pid();
  server->reset();
  EXPECT_TRUE(process_gone(pid));
}

TEST(RealLlamaServer, ADetectionAnswerFollowsItsSchemaAndReads) {
  auto server = clients::llama::LlamaServer::start(options());
  ASSERT_TRUE(server.has_value()) << error::display(server.error());
  const auto transcript = two_segments();
  const auto user = pipeline::detect::window_transcript(transcript, {}, 0, transcript.segments.size());
  // Noise ends its free texts only by chance: an answer that reads is short
  // (tens of tokens), one that does not close a text runs to the
  // limit. A small limit asked again, as the detect stage asks again, keeps
  // each miss to seconds (a 30,000-token limit made a miss last a minute and
  // the test outlive its ten minutes); about three answers in four read.
  std::string failures;
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto answer = clients::llama::backend(**server)->complete("Find the best moments.", user,
                                                              pipeline::detect::clips_schema(), 1000);
    if (!answer) {
      failures += error::display(answer.error()).substr(0, 300) + "\n";
      continue;
    }
    auto clips = pipeline::detect::parse_clips(*answer, transcript, 0);
    if (clips) return;
    failures += error::display(clips.error()).substr(0, 300) + "\n";
  }
  ADD_FAILURE() << "no answer read as clips:\n" << failures;
}

TEST(RealLlamaServer, AServerKilledMidAnswerIsACrash) {
  auto server = clients::llama::LlamaServer::start(options());
  ASSERT_TRUE(server.has_value()) << error::display(server.error());
  const pid_t pid = (*server)->child->pid();
  std::thread killer([pid] {
    std::this_thread::sleep_for(milliseconds(500));
    ::kill(pid, SIGKILL);
  });
  auto answer = clients::llama::backend(**server)->complete("Write.", "Write a long story.", kLongAnswer, 4000);
  killer.join();
  ASSERT_FALSE(answer.has_value()) << *answer;
  const auto& text = answer.error().text;
  EXPECT_TRUE(text.starts_with("reading the response stream: ") ||
              text == "llama-server ended the response stream early \u2014 the answer is incomplete" ||
              text.starts_with("llama-server request failed: "))
      << text;
  EXPECT_EQ(error::classify(answer.error()).msg.key, "error.llm.crashed");
}

TEST(RealLlamaServer, AModelFileThatIsNotGgufStopsTheStart) {
  const auto not_a_model = RealAssets::get().root / "models" / "notes.gguf";
  std::ofstream(not_a_model) << "these are my notes, not a model\n";
  auto start = options();
  start.model_path = not_a_model;
  auto server = clients::llama::LlamaServer::start(start);
  ASSERT_FALSE(server.has_value());
  // Not memory: the server stopped, and its own words ("invalid magic
  // characters") are in the log.
  EXPECT_EQ(server.error().text, "llama-server exited during startup (exit code: 1)");
  EXPECT_EQ(error::classify(server.error()).msg.key, "error.llm.serverStopped");
  EXPECT_EQ(config::process::registered_count(), 0u);
}

TEST(RealLlamaServer, ACancelDuringAnAnswerEndsTheServerWithinASecond) {
  // A cancel reaches the tools its operation started, so the server starts
  // inside the operation, as a stage starts it after its job claimed the slot.
  CancelSlot slot("llama-real-cancel");
  auto server = clients::llama::LlamaServer::start(options());
  ASSERT_TRUE(server.has_value()) << error::display(server.error());
  const pid_t pid = (*server)->child->pid();
  std::atomic<bool> gone_in_time = false;
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(500));
    slot.cancel();  // kills the children this operation registered
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(1'000);
    while (std::chrono::steady_clock::now() < deadline && !gone_in_time) {
      // Reaped or a zombie: either way the server no longer runs.
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      gone_in_time = !stat || line.find(") Z ") != std::string::npos;
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  auto answer = clients::llama::backend(**server)->complete("Write.", "Write a long story.", kLongAnswer, 4000);
  canceller.join();
  ASSERT_FALSE(answer.has_value()) << *answer;
  EXPECT_EQ(answer.error().kind, error::ErrorKind::Llama);
  EXPECT_TRUE(gone_in_time);
  server->reset();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(config::process::registered_count(), 0u);
}

TEST(RealLlamaServer, TwoStagesOneAfterAnotherShareOneServer) {
  const clients::llm::LlmTarget target = clients::llm::LocalTarget{true, std::nullopt, RealAssets::get().model};
  clients::llm::SharedServerSlot slot;
  slot.plan = {true, 4096, 2};
  const nlohmann::json schema = {{"type", "object"},
                                 {"additionalProperties", false},
                                 {"required", {"n"}},
                                 {"properties", {{"n", {{"type", "integer"}, {"minimum", 0}, {"maximum", 9}}}}}};
  pid_t first_pid = 0;
  {
    auto detect = clients::llm::stage_llm(slot, target, {16384, 2, false}, "detect:job");
    ASSERT_TRUE(detect.has_value()) << error::display(detect.error());
    ASSERT_TRUE(slot.server.has_value());
    first_pid = std::get<0>(slot.server->model)->child->pid();
    auto answer = detect->backend()->complete("Count.", "A number.", schema, 300);
    ASSERT_TRUE(answer.has_value()) << error::display(answer.error());
  }
  {
    auto edit = clients::llm::stage_llm(slot, target, {8192, 4, false}, "edit:job");
    ASSERT_TRUE(edit.has_value()) << error::display(edit.error());
    EXPECT_EQ(std::get<0>(slot.server->model)->child->pid(), first_pid);
    EXPECT_EQ(edit->max_concurrency(4), 2u);
    auto answer = edit->backend()->complete("Count.", "Another number.", schema, 300);
    ASSERT_TRUE(answer.has_value()) << error::display(answer.error());
    EXPECT_TRUE(json_of(*answer)["n"].is_number_integer()) << *answer;
  }
  EXPECT_EQ(config::process::registered_count(), 1u);
  clients::llm::release(slot);
  EXPECT_TRUE(process_gone(first_pid));
  EXPECT_EQ(config::process::registered_count(), 0u);
}
