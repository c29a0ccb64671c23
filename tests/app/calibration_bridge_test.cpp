// A whole calibration through the bridge of the real executable, with the
// generated models and the test model server in its assets tree: the command
// answers at once, the progress events arrive in order up to "completed"
// within the run's 180-s budget, and the next start restores the record and
// reports it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "servers/llm_server.hpp"
#include "support/app_client.hpp"
#include "support/app_process.hpp"
#include "support/test_models.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The "calibrate://progress" payloads of the page's event stream, in order.
class ProgressStream {
 public:
  // Reads /events on its own thread, which keeps a copy of the client, so connected and finished
  // can wait while events arrive.
  ProgressStream(const test_support::AppClient& client) {
    reader_ = std::thread([this, client] {
      httplib::Client http("127.0.0.1", client.port);
      // Applies to each read, not the whole stream; it also bounds how long the destructor waits
      // on a silent stream.
      http.set_read_timeout(std::chrono::seconds(30));
      const auto headers = client.session();
      std::string buffer;
      (void)http.Get("/events", headers, [&](const char* data, std::size_t length) {
        buffer.append(data, length);
        // A chunk can end anywhere, so only messages closed by a blank line are taken: "data:
        // {}\n\nda" gives one message and leaves "da" for the next chunk.
        for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
          take(buffer.substr(0, end));
          buffer.erase(0, end + 2);
        }
        // False ends the request, but this runs only when data arrives.
        return !finished_.load();
      });
    });
  }
  // The flag makes the reader stop at its next chunk; the join is needed because destroying a
  // std::thread that is still joinable ends the program.
  ~ProgressStream() {
    finished_ = true;
    reader_.join();
  }

  bool connected() { return wait([&] { return connected_; }, 30s); }
  // Waits for the payload whose status is not "running".
  bool finished(std::chrono::seconds limit) { return wait([&] { return finished_.load(); }, limit); }
  // Returns a copy, so the caller can walk it while the reader goes on appending.
  std::vector<nlohmann::ordered_json> payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

 private:
  void take(const std::string& message) {
    std::lock_guard lock(mutex_);
    // A line that starts with a colon is a comment in an event stream; this greeting is taken as
    // the sign that the stream is open.
    if (message.find(": connected") != std::string::npos) connected_ = true;
    std::istringstream lines(message);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("data: ")) continue;
      // With exceptions off, bad JSON gives a discarded value, which isn't an object and is
      // skipped.
      auto event = nlohmann::ordered_json::parse(line.substr(6), nullptr, false);
      if (!event.is_object() || event["event"] != "calibrate://progress") continue;
      payloads_.push_back(event["payload"]);
      // Set after the payload is stored and under the same lock, so a waiter that sees it also
      // finds the last payload.
      if (event["payload"]["status"] != "running") finished_ = true;
    }
  }
  // Polls every 20 ms and drops the lock before sleeping, so that take can get in between two
  // checks.
  template <class Pred>
  bool wait(Pred pred, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::mutex mutex_;
  std::vector<nlohmann::ordered_json> payloads_;
  bool connected_ = false;
  std::atomic<bool> finished_{false};
  std::thread reader_;
};

// Sets up a data directory that outlives a single run of the app: start can be called again and
// finds what the earlier run saved.
class CalibrationBridge : public testing::Test {
 protected:
  void SetUp() override {
    const auto assets = dir / "xdg" / "com.dasko.brolvek" / "assets";
    fs::create_directories(assets / "models");
    fs::create_directories(assets / "bin");
    for (const char* model : {"face_detection_yunet_2023mar_dynamic.onnx", "lr_asd.onnx"})
      fs::copy_file(test_models::models_dir() / model, assets / "models" / model);
    std::ofstream(assets / "models" / "Qwen3.5-9B-UD-Q4_K_XL.gguf") << "GGUF";
    const auto script = dir / "script.json";
    std::ofstream(script) << R"({"replies":[{"chat":"{\"summary\":\"ok\"}"}]})";
    const auto server = assets / "bin" / "llama-server";
    // exec replaces the shell, so the process the app started is the test server itself and
    // signals reach it. "$@" hands on the app's arguments after the --.
    std::ofstream(server) << "#!/bin/sh\nexec '" << test_servers::program_path() << "' --script '" << script.string()
                          << "' -- \"$@\"\n";
    fs::permissions(server, fs::perms::owner_all);
  }
  // Also runs after a failed assertion, when the app may still be up; the pid test covers a start
  // that never happened.
  void TearDown() override {
    if (app.pid > 0) test_support::kill_group(app);
  }

  void start(const std::string& err_name) {
    // The data directory stays the same between starts, but each gets its own error file, so the
    // log checks see one run only.
    app = test_support::spawn_app({std::string(BROLVEK_BINARY_DIR) + "/brolvek"},
                                  {"XDG_DATA_HOME=" + (dir / "xdg").string(), "DISPLAY=", "WAYLAND_DISPLAY="},
                                  dir / err_name);
    ASSERT_TRUE(test_support::wait_for_url(app, 30s)) << test_support::read_file(app.err_file);
    ASSERT_TRUE(client.open(app.url));
  }

  test_support::TempDir work{"brolvek-calibration"};
  // Refers into work, so work has to be declared first.
  const fs::path& dir = work.path();
  test_support::AppProcess app;
  test_support::AppClient client;
};

TEST_F(CalibrationBridge, RunStoresRestoresAndReportsEveryStage) {
  start("first.err");
  auto before = client.invoke("calibration_status");
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.value["needed"], true);

  const auto began = std::chrono::steady_clock::now();
  {
    ProgressStream stream(client);
    // Subscribes before the run begins, or the first events could be missed.
    ASSERT_TRUE(stream.connected());
    auto started = client.invoke("run_calibration", {{"force", false}});
    ASSERT_EQ(started.status, 200) << started.value.dump();
    EXPECT_TRUE(started.value.is_null());
    // Waits longer than the 180 s allowed, so a slow run can still end and fail on its measured
    // time.
    ASSERT_TRUE(stream.finished(300s)) << test_support::read_file(app.err_file);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("calibration through the bridge took %.1f s\n", seconds);
    EXPECT_LT(seconds, 180.0);

    const auto payloads = stream.payloads();
    ASSERT_GE(payloads.size(), 3u);
    double last = 0;
    std::vector<std::string> phases;
    for (std::size_t i = 0; i + 1 < payloads.size(); ++i) {
      EXPECT_EQ(payloads[i]["status"], "running");
      EXPECT_GE(payloads[i]["fraction"].get<double>(), last);
      last = payloads[i]["fraction"].get<double>();
      const auto phase = payloads[i]["phase"].get<std::string>();
      // Repeats of a phase fold into one: done, done, loading_model gives two entries.
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }
    // Five groups, each ending in done, as many as the stages checked below.
    EXPECT_EQ(phases, (std::vector<std::string>{"checking_hardware", "comparing_providers", "done",
                                                "checking_hardware", "comparing_providers", "done",
                                                "checking_hardware", "preparing_clip", "testing_export", "done",
                                                "loading_model", "testing_slots", "done",
                                                "loading_model", "testing_slots", "done"}));
    EXPECT_EQ(payloads.back().dump(), R"({"status":"completed","phase":"done","fraction":1.0,"error":null})")
        << test_support::read_file(app.err_file);
  }
  const auto measured = client.invoke("calibration_status");
  ASSERT_EQ(measured.status, 200);
  EXPECT_EQ(measured.value["needed"], false);
  EXPECT_TRUE(measured.value["error"].is_null());
  const auto& stages = measured.value["stages"];
  // Stops here on a wrong count, as indexing a const array past its end is undefined.
  ASSERT_EQ(stages.size(), 5u) << measured.value.dump();
  EXPECT_EQ(stages[0].dump(), R"({"backend":"cpu","limit":null,"stage":"faces","workers":null})");
  EXPECT_EQ(stages[1].dump(), R"({"backend":"cpu","limit":null,"stage":"asd","workers":null})");
  EXPECT_EQ(stages[2]["stage"], "render");
  EXPECT_GE(stages[2]["workers"].get<int>(), 1);
  EXPECT_EQ(stages[3]["stage"], "detect");
  EXPECT_EQ(stages[4]["stage"], "edit");
  EXPECT_EQ(stages[4]["backend"], "llm");
  const auto log = test_support::read_file(app.err_file);
  EXPECT_NE(log.find("calibration: measured \u2014 faces on cpu, asd on cpu, render on "), std::string::npos) << log;

  // The next start restores what was measured.
  test_support::stop_app(app);
  start("second.err");
  // The whole answer has to survive the restart, not only the stages.
  ASSERT_EQ(client.invoke("calibration_status").value, measured.value);
  const auto restored = test_support::read_file(app.err_file);
  EXPECT_NE(restored.find("calibration: restored \u2014 faces on cpu (auto workers)"), std::string::npos) << restored;
  EXPECT_NE(restored.find("calibration: restored \u2014 edit on llm ("), std::string::npos) << restored;
}

}  // namespace
