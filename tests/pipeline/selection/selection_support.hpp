/*
 * Carries a stage test from setup to the requests it sent. The fixture sets the API key, and
 * serve() starts a server and points the client at it through the environment, so serve() must
 * come before the stage runs and before requests() is read. Both variables belong to the whole
 * process and are removed in TearDown.
 */
#pragma once
// What the selection stage tests share: a database, this process's artifacts
// root, and the cloud model pointed at a loopback test server whose answers
// are a function of each request (its system text, its user text).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "config/artifacts.hpp"
#include "pipeline/transcribe/model.hpp"
#include "servers/llm_server.hpp"
#include "support/job_run.hpp"
#include "support/temp_db.hpp"

namespace selection_test {

using pipeline::transcribe::Segment;
using pipeline::transcribe::Transcript;
using test_servers::Reply;

// One model request as the stage sent it.
struct Request {
  std::string system;
  std::string user;
  std::string run_tag;
};

using Answer = std::function<Reply(const Request&)>;

// Maps the body's fields to the names the tests use. A missing field, or a body that is not an
// object, gives empty strings, so an odd request shows up as a failed comparison.
inline Request request_of(const test_servers::Received& received) {
  const auto body = received.json();
  Request r;
  if (body.is_object()) {
    r.system = body.value("instructions", "");
    r.user = body.value("input", "");
    r.run_tag = body.value("prompt_cache_key", "");
  }
  return r;
}

inline Reply answer(std::string_view text) { return test_servers::responses_answer(text, 2); }
// A rate limit the client may retry at once; it keeps failing.
inline Reply rate_limited() {
  return test_servers::error_reply(429, {{"error", {{"code", "rate_limit_exceeded"}}}}, {{"Retry-After", "0"}});
}

inline domain::model_config::ModelConfig cloud_model() { return {"openai", "openai-luna"}; }

class CloudStageTest : public test_support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    test_support::artifacts_root();
    ::setenv("BROLVEK_OPENAI_API_KEY", "sk-test", 1);
  }
  void TearDown() override {
    ::unsetenv("BROLVEK_OPENAI_BASE_URL");
    ::unsetenv("BROLVEK_OPENAI_API_KEY");
    server.reset();
  }

  // Can be called again in the same test: the new server replaces the old one and its list of
  // requests starts empty. The address is set last because it is known only once the server
  // exists.
  void serve(Answer respond) {
    test_servers::Script script;
    script.respond = [respond = std::move(respond)](const test_servers::Received& r) { return respond(request_of(r)); };
    server = std::make_unique<test_servers::LlmServer>(std::move(script));
    ::setenv("BROLVEK_OPENAI_BASE_URL", (server->base_url() + "/v1").c_str(), 1);
  }

  std::vector<Request> requests() const {
    std::vector<Request> out;
    for (const auto& r : server->received()) out.push_back(request_of(r));
    return out;
  }

  // The process id separates test processes running side by side, and the counter separates calls
  // within one process.
  static std::string fresh_id(std::string_view prefix) {
    static int counter = 0;
    return fmt::format("{}-{}-{}", prefix, ::getpid(), ++counter);
  }

  static void save_transcript(const std::string& video_id, const Transcript& transcript) {
    const auto path = config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::Transcript);
    ASSERT_TRUE(config::artifacts::write_transcript(path, transcript).has_value());
  }

  static std::string job_file(const std::string& video_id, const std::string& job_id,
                              config::artifacts::ArtifactKind kind) {
    auto bytes = config::artifacts::read_bytes(config::artifacts::job_artifact_path(video_id, job_id, kind));
    return bytes && *bytes ? **bytes : std::string("<none>");
  }

  std::unique_ptr<test_servers::LlmServer> server;
  clients::llm::SharedServerSlot slot;
};

}  // namespace selection_test
