// The tools a job runs, against the real executable: a cancel reaches a
// descendant that left for a session of its own, and the tool dies with the
// application when the application is killed outright.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>
#include <thread>

#include "support/app_client.hpp"
#include "support/app_process.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Gone, or a zombie waiting for whoever adopted it.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::optional<pid_t> read_pid(const fs::path& file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// A running application whose ffmpeg is a stand-in: listings go to the real
// tool, anything else starts a descendant in a session of its own, writes
// both pids and sleeps.
class RunningTool : public testing::Test {
 protected:
  void SetUp() override {
    const auto data = dir / "xdg" / "com.dasko.brolvek";
    fs::create_directories(data / "assets" / "bin");
    // The run's model is the built-in one, whose file a run needs to be created.
    fs::create_directories(data / "assets" / "models");
    std::ofstream(data / "assets" / "models" / "Qwen3.5-9B-UD-Q4_K_XL.gguf") << "GGUF";
    const auto tool = data / "assets" / "bin" / "ffmpeg";
    std::ofstream(tool) << "#!/bin/sh\n"
                        << "case \"$*\" in *-encoders*|*-filters*|*testsrc=*) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                        << "setsid sh -c 'echo $$ > \"" << (dir / "escaped.pid").string() << "\"; exec sleep 60' &\n"
                        << "echo $$ > \"" << (dir / "tool.pid").string() << "\"\n"
                        << "exec sleep 60\n";
    fs::permissions(tool, fs::perms::owner_all);
    source = test_support::make_media(dir, "talk.mp4", test_support::av_clip_args(320, 240, 25, 2));

    app = test_support::spawn_app({std::string(BROLVEK_BINARY_DIR) + "/brolvek"},
                                  {"XDG_DATA_HOME=" + (dir / "xdg").string(), "DISPLAY=", "WAYLAND_DISPLAY="},
                                  dir / "app.err");
    ASSERT_TRUE(test_support::wait_for_url(app, 30s)) << test_support::read_file(app.err_file);
    ASSERT_TRUE(client.open(app.url));
  }

  void TearDown() override {
    for (const char* name : {"tool.pid", "escaped.pid"}) {
      if (auto pid = read_pid(dir / name, 0ms)) ::kill(*pid, SIGKILL);
    }
    if (app.pid > 0) test_support::kill_group(app);
  }

  // Starts a job on the source and waits until the stand-in runs.
  std::string start_job() {
    const nlohmann::json input = {{"type", "file"},     {"path", source.string()}, {"file_name", "talk.mp4"},
                                   {"duration_secs", 2}, {"width", 320},            {"height", 240},
                                   {"fps", 25},          {"file_size_bytes", 1000}};
    const nlohmann::json config = {
        {"range", {0, 2}},
        {"detection", {{"genre", "talk"}, {"clip_length", {15, 60}}, {"prompt", ""}}},
        {"captions", nlohmann::json::object()},
        {"layout", {{"ratio", "9:16"}, {"mode", "static"}, {"quality", "hd"}}}};
    auto created = client.invoke("create_job", {{"input", {{"source", input}, {"pipeline_config", config}}}});
    EXPECT_EQ(created.status, 200) << created.value.dump();
    const auto job_id = created.value.value("id", std::string());
    auto started = client.invoke("start_pipeline", {{"jobId", job_id}});
    EXPECT_EQ(started.status, 200) << started.value.dump();
    return job_id;
  }

  test_support::TempDir work{"brolvek-children"};
  const fs::path& dir = work.path();
  fs::path source;
  test_support::AppProcess app;
  test_support::AppClient client;
};

TEST_F(RunningTool, CancelKillsADescendantThatLeftForItsOwnSession) {
  const auto job_id = start_job();
  const auto tool = read_pid(dir / "tool.pid", 10s);
  const auto escaped = read_pid(dir / "escaped.pid", 10s);
  ASSERT_TRUE(tool && escaped) << test_support::read_file(app.err_file);

  EXPECT_EQ(client.invoke("cancel_pipeline", {{"jobId", job_id}}).status, 200);
  EXPECT_TRUE(ends_within(*tool, 2s));
  EXPECT_TRUE(ends_within(*escaped, 2s));
}

TEST_F(RunningTool, ToolDiesWithAnApplicationKilledOutright) {
  start_job();
  const auto tool = read_pid(dir / "tool.pid", 10s);
  ASSERT_TRUE(tool) << test_support::read_file(app.err_file);

  // The application alone, as the system's out-of-memory killer would.
  ::kill(app.pid, SIGKILL);
  test_support::wait_for_exit(app);
  EXPECT_TRUE(ends_within(*tool, 2s));
}

// A second start on the data folder of a running instance: it says the
// application is already running, with an address that lets the user in,
// and leaves the first one's job, tools and work files as they were.
TEST_F(RunningTool, ASecondStartOnTheSameDataFolderTouchesNothing) {
  const auto job_id = start_job();
  const auto tool = read_pid(dir / "tool.pid", 10s);
  ASSERT_TRUE(tool) << test_support::read_file(app.err_file);
  const auto data = dir / "xdg" / "com.dasko.brolvek";
  // Work files as the running instance may hold them at any moment.
  const std::vector<fs::path> work = {data / "cache" / "proxies" / "v1.0123456789abcdef.part.mp4",
                                      data / "cache" / "library-import" / "r1" / "download.mp4",
                                      data / "library" / "songs" / "not-yet-recorded.wav"};
  for (const auto& file : work) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "in use";
  }

  auto second = test_support::spawn_app({std::string(BROLVEK_BINARY_DIR) + "/brolvek"},
                                        {"XDG_DATA_HOME=" + (dir / "xdg").string(), "DISPLAY=", "WAYLAND_DISPLAY="},
                                        dir / "second.err");
  const auto said = test_support::wait_for_output(second, std::regex("Brolvek is already running at (\\S+)"), 30s);
  if (!said) test_support::kill_group(second);
  const int status = said ? test_support::wait_for_exit(second) : -1;
  ASSERT_TRUE(said) << second.output << test_support::read_file(dir / "second.err");
  // A launch address of the running instance, good for a session of its own.
  EXPECT_TRUE(said->starts_with(client.origin + "/?token=")) << *said;
  test_support::AppClient handed;
  EXPECT_TRUE(handed.open(*said));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  for (const auto& file : work) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_FALSE(process_ended(*tool));
  const auto job = client.invoke("get_job", {{"jobId", job_id}});
  EXPECT_EQ(job.value.value("status", std::string()), "running") << job.value.dump();
}

}  // namespace
