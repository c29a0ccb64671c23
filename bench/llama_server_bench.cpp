// The real llama-server this program carries, on the tests' tiny random model
// (scripts/make_test_llm.py): BM_StartToReady installs it on first use and
// starts it until its health check answers; BM_FirstStreamedToken sends the
// stages' streamed request under a JSON schema and stops at the first piece
// of the answer. Targets: a start under 5 s, a first token under 1 s. The
// server decodes on one thread, as in the tests.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "clients/llama.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "support/test_llm.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& model() {
  static const fs::path path = [] {
    const auto root = test_support::process_temp_dir("brolvek-llama-bench");
    fs::create_directories(root / "models");
    const auto file = root / "models" / "random.gguf";
    fs::create_symlink(test_llm::random_model(), file);
    config::assets::set_root(root);
    test_llm::one_server_thread();
    return file;
  }();
  return path;
}

clients::llama::ServerOptions options() { return {model(), std::nullopt, 16384, false, 1, true}; }

void BM_StartToReady(benchmark::State& state) {
  for (auto _ : state) {
    auto server = clients::llama::LlamaServer::start(options());
    if (!server) {
      state.SkipWithError(error::display(server.error()).c_str());
      break;
    }
    state.PauseTiming();
    server->reset();  // the server is killed and reaped outside the measure
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToReady)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FirstStreamedToken(benchmark::State& state) {
  auto server = clients::llama::LlamaServer::start(options());
  if (!server) {
    state.SkipWithError(error::display(server.error()).c_str());
    return;
  }
  const nlohmann::json schema = {{"type", "object"}, {"properties", {{"title", {{"type", "string"}}}}}};
  for (auto _ : state) {
    clients::http::Request request;
    request.method = "POST";
    request.url = (*server)->base_url + "/v1/chat/completions";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = clients::llama::chat_request_body("Name the clip.", "A boat made of old doors floats.", schema, 64).dump();
    auto sent = clients::http::send(*(*server)->agent, std::move(request), config::cancel::is_cancelled);
    if (!sent) {
      state.SkipWithError(sent.error().text.c_str());
      break;
    }
    bool first = false;
    while (!first) {
      const auto line = sent->next_line(config::cancel::is_cancelled);
      if (line.kind != clients::http::Line::Kind::Text) break;
      if (!line.text.starts_with("data:")) continue;
      const auto data = nlohmann::json::parse(line.text.substr(5), nullptr, false);
      const auto content = data.is_object() ? data.value("/choices/0/delta/content"_json_pointer, nlohmann::json()) : nlohmann::json();
      first = content.is_string() && !content.get<std::string>().empty();
    }
    if (!first) state.SkipWithError("no content in the stream");
    state.PauseTiming();
    (void)sent->read_all(config::cancel::is_cancelled);  // the rest of the answer, outside the measure
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstStreamedToken)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
