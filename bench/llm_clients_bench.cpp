// Cost of the model clients against the loopback test server: one call with a
// short answer, and answers streamed in many small deltas (items = tokens).
// BM_RawStream reads the same bodies with a bare HTTP client: the server's own
// time, to subtract. BM_LocalStartToReady starts the test program as the
// local model server and waits for its health check.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "clients/llama.hpp"
#include "clients/openai.hpp"
#include "config/assets.hpp"
#include "servers/llm_server.hpp"
#include "support/temp_dir.hpp"

namespace {

const nlohmann::json kSchema = {{"type", "object"}, {"properties", {{"clips", {{"type", "array"}}}}}};

// Each token is four characters, so 256 tokens make a text of 1,024.
std::string answer_of(int tokens) {
  std::string text;
  for (int i = 0; i < tokens; ++i) text += "tok ";
  return text;
}

// Wraps a single reply as the first part of a script and leaves the other two parts empty.
test_servers::Script one(test_servers::Reply reply) { return {{std::move(reply)}, {}, {}}; }

void BM_CloudCall(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  test_servers::LlmServer server(one(test_servers::responses_answer(answer_of(tokens), tokens)));
  auto client = clients::openai::OpenAiClient::create("sk-bench", "gpt-5.6-luna", "none");
  // Points the client at the loopback server before the first call, so the key and model name
  // above never go to the public service.
  client.base_url = server.base_url();
  for (auto _ : state) {
    auto answer = client.complete("system", "user", kSchema, 1000);
    if (!answer) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(answer);
  }
  // Items are tokens: at 256 the rate shows the cost per streamed delta, while at 1 it is mostly
  // the fixed cost of a call.
  state.SetItemsProcessed(state.iterations() * tokens);
}
BENCHMARK(BM_CloudCall)->Arg(1)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_LocalCall(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  test_servers::LlmServer server(one(test_servers::chat_answer(answer_of(tokens), tokens)));
  // The handle is filled in by hand instead of coming from LlamaServer::start, so no process is
  // launched. Address and agent are set before the backend is made from it.
  clients::llama::LlamaServer handle;
  handle.base_url = server.base_url();
  handle.agent = std::make_shared<clients::http::Agent>();
  const auto backend = clients::llama::backend(handle);
  for (auto _ : state) {
    auto answer = backend->complete("system", "user", kSchema, 1000);
    if (!answer) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations() * tokens);
}
BENCHMARK(BM_LocalCall)->Arg(1)->Arg(256)->Unit(benchmark::kMicrosecond);

// Uses the same scripted answer as BM_LocalCall and a request body made from the same prompts,
// schema and limit, so the two differ in the client and not in the exchange.
void BM_RawStream(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  test_servers::LlmServer server(one(test_servers::chat_answer(answer_of(tokens), tokens)));
  httplib::Client client("127.0.0.1", server.port());
  // Without this, Nagle's algorithm could hold back small writes and add waiting time that isn't
  // the server's.
  client.set_tcp_nodelay(true);
  const std::string body = clients::llama::chat_request_body("system", "user", kSchema, 1000).dump();
  for (auto _ : state) {
    auto result = client.Post("/v1/chat/completions", body, "application/json");
    if (!result) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(result->body);
  }
  state.SetItemsProcessed(state.iterations() * tokens);
}
BENCHMARK(BM_RawStream)->Arg(1)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_LocalStartToReady(benchmark::State& state) {
  namespace fs = std::filesystem;
  // Declared first because `root` refers to its path and the files below must last until the loop
  // ends.
  const test_support::TempDir work("brolvek-bench-llama");
  const fs::path& root = work.path();
  fs::create_directories(root / "bin");
  fs::create_directories(root / "models");
  std::ofstream(root / "models" / "model.gguf") << "GGUF";
  const auto wrapper = root / "bin" / "llama-server";
  // exec replaces the shell with the test program, so the process that was started is the server
  // itself and a signal to its pid reaches it. "$@" hands each argument on unchanged. The
  // temporary stream closes at the end of the statement, so the script is complete before it is
  // run.
  std::ofstream(wrapper) << "#!/bin/sh\nexec '" << test_servers::program_path() << "' -- \"$@\"\n";
  // A file made by ofstream has no execute permission, and the wrapper could not be started
  // without it.
  fs::permissions(wrapper, fs::perms::owner_all);
  config::assets::set_root(root);
  const clients::llama::ServerOptions options{root / "models" / "model.gguf", std::nullopt, 8192, true, 2, true};
  // `server` goes out of scope at the end of each pass, before the next start.
  for (auto _ : state) {
    auto server = clients::llama::LlamaServer::start(options);
    if (!server) state.SkipWithError("start failed");
    benchmark::DoNotOptimize(server);
  }
}
// The count is fixed at 10 because each iteration starts a whole process.
BENCHMARK(BM_LocalStartToReady)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
