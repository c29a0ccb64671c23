/*
 * Tests the local model server's client and the stage handles built on it against a scripted test
 * server. LocalAssets installs a wrapper as the tree's llama-server; a test writes a script,
 * starts the client, then reads the recorded command lines and requests back. The script has to be
 * written before the start it is meant for. Other tests skip the child process and point a
 * LlamaServer at a server inside the test process. The asset tree and the environment variables
 * are shared by the whole process, so a test has to undo what it changes there.
 */
#include "clients/llama.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "clients/llm.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "platform/listening.hpp"
#include "servers/llm_server.hpp"
#include "support/model_stream.hpp"
#include "support/temp_db.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using std::chrono::milliseconds;
using test_support::CancelSlot;
using test_support::lines_of;

// A test assets tree for this process: bin/llama-server runs the test server
// with the script and record files beside it, and models/ holds the model file.
struct LocalAssets {
  fs::path root;
  fs::path script;
  fs::path record;
  fs::path model;

  // The tree is built once per process, and the same step sets it as the assets root. The model
  // file holds just four bytes, which is enough for a start that checks that the file is on disk.
  static LocalAssets& get() {
    static LocalAssets assets = [] {
      LocalAssets a;
      a.root = test_support::process_temp_dir("brolvek-llama-assets");
      fs::create_directories(a.root / "bin");
      fs::create_directories(a.root / "models");
      a.script = a.root / "script.json";
      a.record = a.root / "record.jsonl";
      a.model = a.root / "models" / "Qwen3.5-9B-UD-Q4_K_XL.gguf";
      std::ofstream(a.model) << "GGUF";
      const auto wrapper = a.root / "bin" / "llama-server";
      // "exec" replaces the shell with the test server, so the process id the client holds, and
      // kills, is the server's own. Everything after "--" is the command line the client built,
      // passed on unchanged by "$@".
      std::ofstream(wrapper) << "#!/bin/sh\nexec '" << test_servers::program_path() << "' --script '"
                             << a.script.string() << "' --record '" << a.record.string() << "' -- \"$@\"\n";
      fs::permissions(wrapper, fs::perms::owner_all);
      config::assets::set_root(a.root);
      return a;
    }();
    return assets;
  }

  // A fresh script and an empty record for the next start.
  void script_with(const nlohmann::json& script) const {
    // The parameter hides the field of the same name, hence "this->". The stream closes at the end
    // of the statement, so the script is complete before a server can read it.
    std::ofstream(this->script) << script.dump();
    // Without this, command lines from earlier starts would be counted by the next check.
    fs::remove(record);
  }
  // An absent record file reads as no lines, so the result is empty when no server has started
  // since the last script_with. Each line has to be a whole JSON document, or the parse throws.
  std::vector<nlohmann::json> recorded() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  // Start records carry "argv" and request records do not, so the size of the result is the number
  // of server processes started since the last script_with.
  std::vector<std::vector<std::string>> command_lines() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : recorded()) {
      if (line.contains("argv")) out.push_back(line["argv"].get<std::vector<std::string>>());
    }
    return out;
  }
};

// The context size is the total over all slots, 4096 for each: options(2) asks for 8192, which is
// the "-c" value that the start test expects.
clients::llama::ServerOptions options(std::uint32_t parallel = 1) {
  return {LocalAssets::get().model, std::nullopt, 4096 * parallel, false, parallel, true};
}

// Signal 0 delivers nothing and only asks whether the process exists; ESRCH means that it does
// not. A child that has ended but has not been waited for still exists, so a true result also
// shows that it was reaped. Zero and negative ids are caught first, because kill() would take them
// as process groups.
bool process_gone(pid_t pid) { return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH); }

const nlohmann::json kSchema = {{"type", "object"}};

}  // namespace

TEST(LlamaArguments, CommandLineTable) {
  clients::llama::ServerOptions o{"/m/model.gguf", std::nullopt, 8192, false, 1, false};
  using V = std::vector<std::string>;
  // One slot adds no "--parallel" flags. The second call below asks for two slots, which adds
  // "--parallel 2" and "--cont-batching", while no_gpu turns "-ngl 99" into "-ngl 0".
  EXPECT_EQ(clients::llama::server_arguments(o, 4242, true),
            (V{"-m", "/m/model.gguf", "-ngl", "99", "--host", "127.0.0.1", "--port", "4242", "--no-webui", "-c", "8192",
               "--cache-type-k", "q8_0", "--cache-type-v", "q8_0"}));
  o.no_gpu = true;
  o.parallel = 2;
  o.thinking_off = true;
  EXPECT_EQ(clients::llama::server_arguments(o, 80, false),
            (V{"-m", "/m/model.gguf", "-ngl", "0", "--host", "127.0.0.1", "--port", "80", "--no-webui", "--jinja",
               "--chat-template-kwargs", R"({"enable_thinking":false})", "-c", "8192", "--parallel", "2",
               "--cont-batching"}));

  EXPECT_EQ(clients::llama::exit_text({3, std::nullopt}), "exit code: 3");
  // As an int this code is negative. It is printed as unsigned hex, the form in which Windows
  // status codes are usually written, while a small code such as 3 stays decimal.
  EXPECT_EQ(clients::llama::exit_text({static_cast<int>(0xC0000005u), std::nullopt}), "exit code: 0xc0000005");
  EXPECT_EQ(clients::llama::exit_text({std::nullopt, 9}), "signal: 9");
}

TEST(LlamaStream, ChatStreamTable) {
  // Builds one event line the way the reader receives it, without a line end. The outermost braces
  // around the choice make "choices" an array with a single object in it.
  const auto delta = [](std::string text) {
    return "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", text}}}, {"finish_reason", nullptr}}}}}.dump();
  };
  const auto finish = [](std::string reason) {
    return "data: " + nlohmann::json{{"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", reason}}}}}.dump();
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // True means that the stream came to a proper close, or that the model went off its format;
    // false means that the lines ran out first, with the partial text kept in the answer.
    std::optional<bool> result;  // none: an error
    std::string answer_or_error;
  };
  // Comments, other event fields and data that does not parse are passed over as long as a chat
  // event arrives. If none does, the lines are counted for the error: "<html>" and "data: <body>"
  // make 2, and the empty line is left out. Blanks around the joined answer are kept at this
  // level.
  const Case cases[] = {
      {"pieces joined", {delta(" {\"a\""), ": comment", "event: x", delta(":1} "), "data: not json", finish("stop")}, true,
       " {\"a\":1} "},
      {"end marker", {delta("x"), "data:[DONE]"}, true, "x"},
      {"end marker with blanks", {delta("x"), "data:    [DONE]"}, true, "x"},
      {"early end", {delta("partial")}, false, "partial"},
      {"no chat event at all", {"<html>", "data: <body>", ""}, std::nullopt,
       "llama-server error: llama-server's answers could not be read: 2 line(s) that are no chat events"},
      {"stop for length", {delta("cut"), finish("length")}, std::nullopt,
       "OpenAI Truncated: llama-server stopped at the answer-token limit"},
      {"error document", {delta("x"), R"(data: {"error":{"message":"context size exceeded","code":400}})"}, std::nullopt,
       R"(llama-server error: llama-server stream error: {"code":400,"message":"context size exceeded"})"},
      // The model wrote something its format does not allow: its words are
      // the answer, for the stage to find unreadable and ask again.
      {"answer off the format",
       {delta("{\"cl"),
        R"(data: {"error":{"code":500,"message":"The model produced output that does not match the expected peg-native format","type":"server_error"}})"},
       true, "{\"cl"},
      {"off the format before any word",
       {R"(data: {"error":{"code":500,"message":"The model produced output that does not match the expected peg-native format"}})"},
       true, ""},
  };
  for (const auto& c : cases) {
    std::string answer;
    auto result = clients::llama::read_chat_stream(lines_of(c.lines), answer);
    if (c.result) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << error::display(result.error());
      EXPECT_EQ(*result, *c.result) << c.name;
      EXPECT_EQ(answer, c.answer_or_error) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(error::display(result.error()), c.answer_or_error) << c.name;
    }
  }
  // The operation is cancelled before the first line is read, so a stream that holds a good piece
  // still ends in the cancel error.
  CancelSlot slot("llama-stream-cancel");
  slot.cancel();
  std::string answer;
  auto cancelled = clients::llama::read_chat_stream(lines_of({delta("x")}), answer);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), error::llama("cancelled"));
}

TEST(LlamaServer, StartsWaitsForHealthAndStreamsAnAnswer) {
  const auto& assets = LocalAssets::get();
  // The health check is held back for 600 ms, so a start that returned earlier would not have
  // waited for it. The blanks around the reply are there to show that complete() trims the answer.
  assets.script_with({{"health_delay_ms", 600}, {"replies", {{{"chat", "  {\"clips\":[]}  "}}}}});
  const auto started_at = std::chrono::steady_clock::now();
  auto server = clients::llama::LlamaServer::start(options(2));
  ASSERT_TRUE(server.has_value()) << error::display(server.error());
  EXPECT_GE(std::chrono::steady_clock::now() - started_at, milliseconds(600));
  const auto lines = assets.command_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The client picks the port itself, so the expected command line takes it from the end of
  // base_url.
  const auto port = (*server)->base_url.substr((*server)->base_url.rfind(':') + 1);
  EXPECT_EQ(lines[0], (std::vector<std::string>{"-m", assets.model.string(), "-ngl", "99", "--host", "127.0.0.1", "--port",
                                                port, "--no-webui", "--jinja", "--chat-template-kwargs",
                                                R"({"enable_thinking":false})", "-c", "8192", "--cache-type-k", "q8_0",
                                                "--cache-type-v", "q8_0", "--parallel", "2", "--cont-batching"}));

  auto answer = clients::llama::backend(**server)->complete("sys", "user", kSchema, 300);
  ASSERT_TRUE(answer.has_value()) << error::display(answer.error());
  EXPECT_EQ(*answer, "{\"clips\":[]}");
  // The request is the newest record, after the line written at the start.
  const auto request = assets.recorded().back();
  EXPECT_EQ(request["path"], "/v1/chat/completions");
  // The body is compared as text, so a changed sampling value fails here as well as a changed
  // field. The keys stand in alphabetical order because nlohmann::json sorts them.
  EXPECT_EQ(request["body"],
            R"({"max_tokens":300,"messages":[{"content":"sys","role":"system"},{"content":"user","role":"user"}],)"
            R"("min_p":0.0,"response_format":{"json_schema":{"name":"clips","schema":{"type":"object"},"strict":true},)"
            R"("type":"json_schema"},"stream":true,"temperature":0.7,"top_k":20,"top_p":0.8})");

  // The id has to be copied first, as the child object goes away with the server. Destroying the
  // server must both stop the process and wait for it, or process_gone would still find it.
  const pid_t pid = (*server)->child->pid();
  server->reset();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(config::process::registered_count(), 0u);
}

TEST(LlamaServer, StartFailuresNameTheirCause) {
  const auto& assets = LocalAssets::get();
  // A server that stops at once is told as stopped, with how it ended, and
  // its last lines go to the log; only its own words of memory make it memory.
  assets.script_with({{"say_at_start", {"main: loading model", "error: unknown argument: --frobnicate"}},
                      {"exit_at_start", 3}});
  testing::internal::CaptureStderr();
  auto exited = clients::llama::LlamaServer::start(options());
  // Fetching the text ends the capture. It comes before the first ASSERT, so a failing check
  // cannot leave standard error captured for later tests.
  const auto logged = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(exited.has_value());
  EXPECT_EQ(exited.error().text, "llama-server exited during startup (exit code: 3)");
  EXPECT_EQ(error::classify(exited.error()),
            (error::UserMessage{i18n::with(i18n::msg("error.llm.serverStopped"), "status", "exit code: 3"), true}));
  EXPECT_THAT(logged, testing::HasSubstr("llm: llama-server exited during startup (exit code: 3); its last output:\n"
                                         "llm:   main: loading model\nllm:   error: unknown argument: --frobnicate\n"));
  EXPECT_EQ(config::process::registered_count(), 0u);

  // This server also exits by itself, but its output tells of a failed allocation, here of 9 GiB.
  // That output is what turns the general "stopped" message into the one about memory.
  assets.script_with({{"say_at_start", {"ggml_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer of size 9663676416"}},
                      {"exit_at_start", 1}});
  auto starved = clients::llama::LlamaServer::start(options());
  ASSERT_FALSE(starved.has_value());
  EXPECT_TRUE(starved.error().text.starts_with("llama-server exited during startup (exit code: 1). The most likely cause "
                                               "is too little memory"))
      << starved.error().text;
  EXPECT_EQ(error::classify(starved.error()).msg.key, "error.llm.outOfMemory");

  assets.script_with({});
  auto no_model = options();
  // The missing file is noticed before any process is started, which the empty list of command
  // lines below confirms. The message gives the file name and its directory as separate values.
  no_model.model_path = assets.root / "models" / "missing.gguf";
  auto missing = clients::llama::LlamaServer::start(no_model);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "model file not on disk: " + no_model.model_path.string());
  EXPECT_EQ(error::classify(missing.error()).msg,
            i18n::with(i18n::with(i18n::msg("error.llm.missingModel"), "file", "missing.gguf"), "dir",
                       (assets.root / "models").string()));
  EXPECT_TRUE(assets.command_lines().empty());

  const auto wrapper = assets.root / "bin" / "llama-server";
  fs::rename(wrapper, assets.root / "bin" / "llama-server.off");
  auto no_program = clients::llama::LlamaServer::start(options());
  // The wrapper goes back before any check can leave the test, since later tests start their
  // servers through it.
  fs::rename(assets.root / "bin" / "llama-server.off", wrapper);
  ASSERT_FALSE(no_program.has_value());
  EXPECT_EQ(no_program.error().text, "llama-server is not installed: " + (assets.root / "bin").string());
  EXPECT_EQ(error::classify(no_program.error()).msg,
            i18n::with(i18n::msg("error.llm.missingServer"), "dir", (assets.root / "bin").string()));
}

TEST(LlamaServer, CancelDuringStartKillsTheServer) {
  const auto& assets = LocalAssets::get();
  // The server would stay unready for a minute, so a quick return can only come from the cancel.
  assets.script_with({{"health_delay_ms", 60'000}});
  CancelSlot slot("llama-start-cancel");
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(500));
    slot.cancel();
  });
  const auto started_at = std::chrono::steady_clock::now();
  auto server = clients::llama::LlamaServer::start(options());
  canceller.join();
  ASSERT_FALSE(server.has_value());
  // The sum is 3250 ms, and its first 500 are the canceller's own sleep before it acts.
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, milliseconds(500 + 2'000 + 250 + 500));
  const auto& text = server.error().text;
  // Two things race after the cancel: the start may notice the cancel itself, or it may first see
  // that its child has exited. Either text is right.
  EXPECT_TRUE(text == "aborted: interrupted" || text.starts_with("llama-server exited during startup")) << text;
  EXPECT_EQ(config::process::registered_count(), 0u);
  const auto lines = assets.recorded();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(process_gone(lines.front()["pid"].get<pid_t>()));
}

TEST(LlamaServer, RequestFailuresAndCancelMidStream) {
  const auto& assets = LocalAssets::get();
  auto stalled = nlohmann::json{{"chunks", {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"}}, {"stall", true}};
  // The prompt picks the rule: each request below contains one of the "when" texts, so one script
  // can serve three kinds of failure.
  assets.script_with({{"rules",
                       {{{"when", "status please"}, {"reply", {{"status", 500}, {"body", "  out of slots \n"}}}},
                        {{"when", "die please"}, {"reply", {{"chunks", {"data: {\"choices\":[]}\n\n"}}, {"die", true}}}},
                        {{"when", "stall please"}, {"reply", stalled}}}}});
  auto server = clients::llama::LlamaServer::start(options());
  ASSERT_TRUE(server.has_value()) << error::display(server.error());
  const auto backend = clients::llama::backend(**server);

  auto status = backend->complete("sys", "status please", kSchema, 10);
  ASSERT_FALSE(status.has_value());
  // The body's surrounding blanks and its line end are trimmed before it is quoted after the
  // status.
  EXPECT_EQ(status.error(), error::llama("llama-server request failed: status 500: out of slots"));

  {
    // A cancel reaches the tools its operation started: the server is started inside the operation's slot,
    // as a stage starts it after its job claimed the slot.
    CancelSlot slot("llama-stream-stall");
    auto stalling = clients::llama::LlamaServer::start(options());
    ASSERT_TRUE(stalling.has_value()) << error::display(stalling.error());
    // Written by the canceller and read only after the join, so it needs no lock. returned_at is
    // taken before the join, so that waiting for the thread does not count towards the 200 ms.
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
      std::this_thread::sleep_for(milliseconds(300));
      cancelled_at = std::chrono::steady_clock::now();
      slot.cancel();  // also kills the server through the registry
    });
    auto cancelled = clients::llama::backend(**stalling)->complete("sys", "stall please", kSchema, 10);
    const auto returned_at = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind, error::ErrorKind::Llama);
    EXPECT_LT(returned_at - cancelled_at, milliseconds(200));
    // The id is copied before the wait. The wait then reaps the killed child, without which
    // process_gone would still report it as present.
    const auto pid = (*stalling)->child->pid();
    (*stalling)->child->wait();
    EXPECT_TRUE(process_gone(pid));
  }

  auto again = clients::llama::LlamaServer::start(options());
  ASSERT_TRUE(again.has_value());
  auto died = clients::llama::backend(**again)->complete("sys", "die please", kSchema, 10);
  ASSERT_FALSE(died.has_value());
  // Depending on how the connection breaks, the client sees a read error or just an early end.
  // Both have to be classified as a crash.
  EXPECT_TRUE(died.error().text.starts_with("reading the response stream: ") ||
              died.error().text == "llama-server ended the response stream early \u2014 the answer is incomplete")
      << died.error().text;
  EXPECT_EQ(error::classify(died.error()).msg.key, "error.llm.crashed");
}

// A server that answers its health check and then sends noise in place of an
// event stream: told as answers that could not be read, within the first
// lines and not at the answer's size bound, and not as a stray answer of the
// model (which a stage would ask again and pass over).
TEST(LlamaServer, AnswersThatAreNoChatStreamAreToldAsUnreadable) {
  std::string noise;
  // A fixed seed makes the noise the same on every run. The remainder is 0 to 93, so each
  // character lies between '!' and '~' and a line never contains a blank or a line end of its own.
  // The result is 400 lines of 61 bytes, 24400 in all.
  std::uint32_t state = 12345;
  for (int line = 0; line < 400; ++line) {
    for (int i = 0; i < 60; ++i) {
      state = state * 1103515245u + 12345u;
      noise += static_cast<char>('!' + (state >> 16) % 94);
    }
    noise += '\n';
  }
  test_servers::LlmServer noisy(test_servers::Script{{test_servers::Reply{200, {}, "text/event-stream", {}, {noise}, {}, true}}, {}, {}});
  // This server has no child process: a request needs just the address and the HTTP agent, so the
  // test can supply its own server.
  clients::llama::LlamaServer server;
  server.base_url = noisy.base_url();
  server.agent = std::make_shared<clients::http::Agent>();
  const auto started_at = std::chrono::steady_clock::now();
  auto answer = clients::llama::backend(server)->complete("sys", "user", kSchema, 10);
  ASSERT_FALSE(answer.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, std::chrono::seconds(5));
  EXPECT_TRUE(answer.error().text.starts_with(error::kLlamaUnreadable)) << answer.error().text;
  EXPECT_EQ(error::classify(answer.error()), (error::UserMessage{i18n::msg("error.llm.unreadable"), true}));
}

TEST(LlamaServer, AnAnswerThatWillNotEndIsCutAtItsBound) {
  test_servers::LlmServer endless(test_servers::Script{
      {test_servers::repeated_events("data: {\"choices\":[{\"delta\":{\"content\":\"xxxxxxxx\"}}]}\n\n",
                                     6'000'000, "data: [DONE]\n\n")},
      {},
      {}});
  clients::llama::LlamaServer server;
  server.base_url = endless.base_url();
  server.agent = std::make_shared<clients::http::Agent>();
  auto cut = clients::llama::backend(server)->complete("sys", "user", kSchema, 10);
  ASSERT_FALSE(cut.has_value());
  // The bound is 4 MiB. An answer that passes it becomes an error, and the part read so far is not
  // returned as if it were whole.
  EXPECT_EQ(cut.error(), error::llama("llama-server's answer: the answer passed 4194304 bytes; reading stopped"));
}

TEST(LlamaServer, APortLostToAnotherProgramIsRetriedAndItsHealthNotTrusted) {
  const auto& assets = LocalAssets::get();
  const auto marker = assets.root / "port-stolen";
  // The marker lets the script lose the port once only, so it must be absent at the beginning.
  fs::remove(marker);
  assets.script_with({{"port_stolen_once", marker.string()}, {"replies", {{{"chat", "ours"}}}}});
  auto server = clients::llama::LlamaServer::start(options());
  ASSERT_TRUE(server.has_value()) << error::display(server.error());
  const auto lines = assets.command_lines();
  // One start lost its port and one followed it. The reply "ours" then shows that the client ended
  // up talking to its own child.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0], lines[1]);  // another port
  EXPECT_EQ(clients::llama::backend(**server)->complete("s", "u", kSchema, 5).value_or("failed"), "ours");
}

TEST(LlamaServer, HealthFromAnotherProgramIsNotTrusted) {
  test_servers::LlmServer other(test_servers::Script{});
  // The other server runs inside this test process, so the port is open and belongs to the test's
  // own process group. Asking about group 1 must fail although the port is open: an open port
  // alone does not say whose it is.
  EXPECT_TRUE(platform::listening::is_listened_on(static_cast<std::uint16_t>(other.port())));
  EXPECT_TRUE(platform::listening::group_listens_on(::getpgrp(), static_cast<std::uint16_t>(other.port())));
  EXPECT_FALSE(platform::listening::group_listens_on(1, static_cast<std::uint16_t>(other.port())));
}

// ---- Stage handles ----

TEST(StageLlm, SharedServerStartsOnceAndFallsBackWhenItWillNotStart) {
  const auto& assets = LocalAssets::get();
  assets.script_with({{"replies", {{{"chat", "ok"}}}}});
  const clients::llm::LlmTarget target = clients::llm::LocalTarget{true, std::nullopt, assets.model};
  clients::llm::SharedServerSlot slot;
  // The plan means 16384 tokens for each of 2 slots, so the one shared server is started with
  // 32768, the value looked for in its command line below.
  slot.plan = {true, 16384, 2};
  auto detect = clients::llm::stage_llm(slot, target, {16384, 2, false}, "detect:job");
  ASSERT_TRUE(detect.has_value()) << error::display(detect.error());
  auto edit = clients::llm::stage_llm(slot, target, {8192, 4, false}, "edit:job");
  ASSERT_TRUE(edit.has_value());
  // The edit stage asked for 4 slots but joins the running server, which has 2, so 8 pieces of
  // work are held to 2. With no work the answer is still 1.
  EXPECT_EQ(edit->max_concurrency(8), 2u);
  EXPECT_EQ(edit->max_concurrency(0), 1u);
  EXPECT_EQ(edit->backend()->complete("s", "u", kSchema, 5).value_or("failed"), "ok");
  const auto lines = assets.command_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(std::ranges::find(lines[0], "32768"), lines[0].end());
  // Releasing the slot has to end the shared process, or it would stay in the registry.
  clients::llm::release(slot);
  EXPECT_EQ(config::process::registered_count(), 0u);

  // A server that cannot hold the shared context: each stage opens its own.
  assets.script_with({{"max_context", 20'000}, {"replies", {{{"chat", "own"}}}}});
  clients::llm::SharedServerSlot small;
  small.plan = {true, 16384, 2};
  auto own = clients::llm::stage_llm(small, target, {8192, 1, false}, "detect:job");
  ASSERT_TRUE(own.has_value()) << error::display(own.error());
  EXPECT_TRUE(small.fell_back);
  EXPECT_FALSE(small.server.has_value());
  EXPECT_EQ(own->max_concurrency(3), 3u);
  EXPECT_EQ(own->backend()->complete("s", "u", kSchema, 5).value_or("failed"), "own");
  // The slot remembers that it fell back, so this stage goes straight to its own server and does
  // not try the shared one again.
  auto next = clients::llm::stage_llm(small, target, {8192, 1, false}, "edit:job");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(assets.command_lines().size(), 3u);  // the failed shared start, then one per stage

  // No model file: a server of its own would not start either, so the stage
  // fails with the reason at once, without a fallback that cannot help.
  clients::llm::SharedServerSlot no_file;
  no_file.plan = {true, 16384, 2};
  const clients::llm::LlmTarget missing = clients::llm::LocalTarget{true, std::nullopt, assets.root / "models" / "gone.gguf"};
  // The log is captured because a needless fallback would show there even though the returned
  // error looked the same.
  testing::internal::CaptureStderr();
  auto refused = clients::llm::stage_llm(no_file, missing, {8192, 1, false}, "detect:job");
  const auto said = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "model file not on disk: " + (assets.root / "models" / "gone.gguf").string());
  EXPECT_FALSE(no_file.fell_back);
  EXPECT_EQ(said.find("falling back"), std::string::npos) << said;
}

// A server that never becomes ready: it is given its budget once, with no
// smaller server tried after it, and the failure says how long it had.
TEST(StageLlm, AServerThatHangsIsGivenItsBudgetOnceAndTheFailureSaysHowLong) {
  const auto& assets = LocalAssets::get();
  assets.script_with({{"health_delay_ms", 600'000}});
  const clients::llm::LlmTarget target = clients::llm::LocalTarget{true, std::nullopt, assets.model};
  clients::llm::SharedServerSlot slot;
  slot.plan = {true, 16384, 2};
  // The last value is the time allowed for getting ready. At 2 seconds against a health delay of
  // 600, it has to run out.
  auto detect = clients::llm::stage_llm(slot, target, {16384, 2, false, milliseconds(2'000)}, "detect:job");
  ASSERT_FALSE(detect.has_value());
  EXPECT_EQ(detect.error().text, "llama-server did not become ready within 2 seconds");
  EXPECT_EQ(error::classify(detect.error()), (error::UserMessage{i18n::with(i18n::msg("error.llm.slowStart"), "seconds", "2"), true}));
  EXPECT_EQ(i18n::translate(error::classify(detect.error()).msg, i18n::Locale::En),
            "The built-in AI model did not become ready within 2 seconds. Try again \u2014 the first start after installing "
            "can be slow.");
  // A second command line here would mean that a fallback server was tried after the first had
  // used up its time.
  EXPECT_EQ(assets.command_lines().size(), 1u);
  EXPECT_EQ(config::process::registered_count(), 0u);
}

TEST(StageLlm, CloudConcurrencyAndCalibratedSlots) {
  const clients::llm::LlmTarget cloud = clients::llm::CloudTarget{"gpt-5.6-luna", "none", "sk"};
  clients::llm::SharedServerSlot slot;
  slot.plan = {true, 16384, 2};
  auto stage = clients::llm::stage_llm(slot, cloud, {16384, 2, false}, "score:job");
  ASSERT_TRUE(stage.has_value());
  // A cloud target needs no local process, so the slot stays empty even though its plan asks for a
  // shared server.
  EXPECT_FALSE(slot.server.has_value());
  struct Case {
    const char* value;
    std::size_t expected;
  };
  // Without a usable number the limit is 4, which covers unset, "-2" and "many". "0" is raised to
  // 1, and " +6 " is read as 6. The same handle is asked each time, so the variable has to be read
  // on every call and not once when the stage is made.
  for (const auto& c : {Case{nullptr, 4}, Case{"0", 1}, Case{"-2", 4}, Case{"many", 4}, Case{" +6 ", 6}}) {
    if (c.value) {
      ::setenv("BROLVEK_OPENAI_MAX_CONCURRENCY", c.value, 1);
    } else {
      ::unsetenv("BROLVEK_OPENAI_MAX_CONCURRENCY");
    }
    EXPECT_EQ(stage->max_concurrency(10), c.expected) << (c.value ? c.value : "unset");
  }
  ::unsetenv("BROLVEK_OPENAI_MAX_CONCURRENCY");

  const clients::llm::LlmTarget local = clients::llm::LocalTarget{true, std::nullopt, "/a/models/Qwen.gguf"};
  // A calibration applies only when its name equals the file name of the local model's path. Here
  // it matches, and its 0 slots are raised to 1. With another file's name, no calibration or a
  // cloud target, the planned count is returned as it is.
  const domain::calibration::SlotCalibration same{"Qwen.gguf", 0, std::nullopt};
  const domain::calibration::SlotCalibration other{"Other.gguf", 6, std::nullopt};
  EXPECT_EQ(clients::llm::calibrated_slots(local, same, 2), 1u);
  EXPECT_EQ(clients::llm::calibrated_slots(local, other, 2), 2u);
  EXPECT_EQ(clients::llm::calibrated_slots(local, std::nullopt, 4), 4u);
  EXPECT_EQ(clients::llm::calibrated_slots(cloud, same, 2), 2u);
}

// Clears the key variable before and after each test, so a key set in the developer's own
// environment cannot change which target is resolved. It also makes sure that the assets root is
// set before a local model is looked up.
class ModelResolution : public test_support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    LocalAssets::get();
    ::unsetenv("BROLVEK_OPENAI_API_KEY");
  }
  void TearDown() override { ::unsetenv("BROLVEK_OPENAI_API_KEY"); }
};

TEST_F(ModelResolution, ChoicesResolveToTargets) {
  using domain::model_config::ModelConfig;
  const auto& assets = LocalAssets::get();
  // The provider matches in any letter case, and a local choice ignores the cloud model id beside
  // it.
  auto local = clients::llm::resolve_model(db(), ModelConfig{"Local", "openai-terra"});
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(std::get<clients::llm::LocalTarget>(*local),
            (clients::llm::LocalTarget{true, std::nullopt, assets.model}));

  auto missing = clients::llm::resolve_model(db(), ModelConfig{"openai", ""});
  ASSERT_FALSE(missing.has_value());
  // An empty id already stands for the default model, so the error about the missing key can name
  // it.
  EXPECT_EQ(missing.error(), error::openai({error::LlmFailureKind::MissingKey, 0, "GPT-5.6 Luna"}, ""));

  ::setenv("BROLVEK_OPENAI_API_KEY", " sk-env ", 1);
  auto sol = clients::llm::resolve_model(db(), ModelConfig{" OpenAI ", "openai-sol"});
  ASSERT_TRUE(sol.has_value());
  EXPECT_EQ(std::get<clients::llm::CloudTarget>(*sol), (clients::llm::CloudTarget{"gpt-5.6-sol", "low", "sk-env"}));
  // The provider is trimmed and its case ignored, but the id has to match exactly. A different
  // case, the model's full name and an empty id all give the default model.
  for (const auto* id : {"OPENAI-SOL", "gpt-5.6-sol", ""}) {
    auto luna = clients::llm::resolve_model(db(), ModelConfig{"openai", id});
    EXPECT_EQ(std::get<clients::llm::CloudTarget>(*luna), (clients::llm::CloudTarget{"gpt-5.6-luna", "none", "sk-env"}))
        << id;
  }

  // The library directory is reported only while it exists, so the earlier local result had none.
  // It is removed again below, because the tree is shared and other tests expect it to be absent.
  fs::create_directories(assets.root / "llama-libs");
  auto with_libs = clients::llm::resolve_model(db(), ModelConfig{"local", "qwen3.5-9b"});
  EXPECT_EQ(std::get<clients::llm::LocalTarget>(*with_libs).libs_dir, assets.root / "llama-libs");
  fs::remove(assets.root / "llama-libs");
}
