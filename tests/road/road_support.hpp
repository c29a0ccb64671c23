#pragma once
// What the road test drives: the talk video made once per user by
// scripts/make_talk_video.sh, the real executable started on a data directory
// of its own (and started again on it after a kill), its commands and event
// stream, the processes it left behind, and ffprobe on what it rendered.
// BROLVEK_ROAD_KEEP=1 keeps the data directories for a look afterwards (the
// next road run removes them).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/ffmpeg_tool.hpp"
#include "road_model.hpp"
#include "support/app_client.hpp"
#include "support/app_process.hpp"
#include "support/event_stream.hpp"
#include "support/marked_processes.hpp"
#include "support/temp_dir.hpp"

namespace road {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr int kSourceSecs = 180;
inline constexpr const char* kAppId = "com.dasko.brolvek";

// The talk (by default the 3-minute one at 640 × 360), made by the first
// test process that asks and kept per user (the script renames it into place
// only when whole).
inline fs::path talk_video(int secs = kSourceSecs, int height = 360) {
  const fs::path dir = test_support::kept_dir("brolvek-road-fixtures");
  const fs::path video =
      dir / (height == 360 ? fmt::format("talk-{}s-v1.mp4", secs) : fmt::format("talk-{}s-{}p-v1.mp4", secs, height));
  const int lock = ::open((dir / "make.lock").c_str(), O_CREAT | O_RDWR, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  if (!fs::exists(video)) {
    const auto command = fmt::format("bash '{}/scripts/make_talk_video.sh' '{}' {} {} 25", BROLVEK_SOURCE_DIR,
                                     video.string(), secs, height);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
  if (lock >= 0) ::close(lock);
  return video;
}

// ffprobe's view of a media file: the first video stream's size, whether an
// audio stream is there, and the container's duration.
struct Probe {
  int width = 0;
  int height = 0;
  bool audio = false;
  double secs = 0;
};

inline Probe probe(const fs::path& file) {
  auto run = clients::ffmpeg::run_captured(
      "/usr/bin/ffprobe",
      {"-v", "error", "-show_entries", "stream=codec_type,width,height:format=duration", "-of", "json", file.string()},
      60'000);
  Probe p;
  if (!run || !run->success()) return p;
  const auto info = json::parse(run->out, nullptr, false);
  if (info.is_discarded()) return p;
  for (const auto& s : info.value("streams", json::array())) {
    if (s.value("codec_type", "") == "audio") p.audio = true;
    if (s.value("codec_type", "") == "video" && p.width == 0) {
      p.width = s.value("width", 0);
      p.height = s.value("height", 0);
    }
  }
  p.secs = std::atof(info["format"].value("duration", "0").c_str());
  return p;
}

// How long a run may stand still (no progress event of it, no change to its
// row) before a wait calls it hung. A busy machine makes a run slow, never
// this still; a wait bounded by the clock instead fails a run that was only
// slow (a step on the original Full HD picture, a machine at load 100).
inline constexpr std::chrono::seconds kStandStill = 180s;

// Polls `done` for as long as `motion` keeps changing; false once `motion`
// read the same for `still`. `motion` is read once a second.
inline bool poll_while_moving(const std::function<bool()>& done, const std::function<std::string()>& motion,
                              std::chrono::seconds still = kStandStill) {
  using Clock = std::chrono::steady_clock;
  auto last = motion();
  auto moved = Clock::now(), looked = moved;
  while (!done()) {
    const auto now = Clock::now();
    if (now - looked >= 1s) {
      looked = now;
      if (auto seen = motion(); seen != last) {
        last = std::move(seen);
        moved = now;
      } else if (now - moved >= still) {
        return false;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One data directory and the application running on it.
class RoadApp {
 public:
  RoadApp(std::string name, const Model& model) : model_(model) {
    dir_ = test_support::make_temp_dir("brolvek-road-" + name);
    fs::create_directories(dir_ / "xdg");
    marker_ = fmt::format("BROLVEK_ROAD_RUN={}-{}", name, ::getpid());
  }
  ~RoadApp() {
    if (app_.pid > 0) test_support::kill_group(app_);
    for (const auto& p : test_support::marked_processes(marker_)) ::kill(p.pid, SIGKILL);
    std::error_code ignored;
    if (!std::getenv("BROLVEK_ROAD_KEEP")) fs::remove_all(dir_, ignored);
  }

  void start() {
    events_.reset();
    const auto env = [&] {
      auto e = model_.environment();
      e.insert(e.end(), {"XDG_DATA_HOME=" + (dir_ / "xdg").string(), "DISPLAY=", "WAYLAND_DISPLAY=",
                         "BROLVEK_JOBS=2", marker_});
      return e;
    }();
    app_ = test_support::spawn_app({std::string(BROLVEK_BINARY_DIR) + "/brolvek"}, env,
                                   dir_ / fmt::format("app-{}.err", ++starts_));
    ASSERT_TRUE(test_support::wait_for_url(app_, 60s)) << log();
    ASSERT_TRUE(client_.open(app_.url));
    events_ = std::make_unique<test_support::EventStream>(client_);
    ASSERT_TRUE(events_->wait_connected(30s));
  }

  // The application alone, as the system's out-of-memory killer would end it.
  void kill() {
    ::kill(app_.pid, SIGKILL);
    test_support::wait_for_exit(app_);
    events_.reset();
  }

  void stop() {
    events_.reset();
    test_support::stop_app(app_);
  }

  json call(const std::string& command, const json& args = json::object()) const {
    auto reply = client_.invoke(command, args);
    EXPECT_EQ(reply.status, 200) << command << " " << args.dump() << ": " << reply.value.dump();
    return reply.value;
  }

  std::string create_job(const fs::path& source, const json& config) const {
    const auto p = probe(source);
    const json input = {{"type", "file"},          {"path", source.string()},
                        {"file_name", source.filename().string()},
                        {"duration_secs", p.secs}, {"width", p.width},
                        {"height", p.height},      {"fps", 25},
                        {"file_size_bytes", fs::file_size(source)}};
    return call("create_job", {{"input", {{"source", input}, {"pipeline_config", config}}}}).value("id", "");
  }

  // The reply's status alone, for a call that may be refused for a while.
  int status_of(const std::string& command, const json& args = json::object()) const {
    return client_.invoke(command, args).status;
  }

  json job(const std::string& id) const { return call("get_job", {{"jobId", id}}); }

  // Polls the job row until it reads one of the ended states, for as long
  // as the job moves (see kStandStill).
  json wait_ended(const std::string& id, std::chrono::seconds still = kStandStill) const {
    json row;
    poll_while_moving(
        [&] {
          row = job(id);
          const auto status = row.value("status", "");
          return status == "completed" || status == "failed" || status == "cancelled";
        },
        [&] { return motion(id); }, still);
    return row;
  }

  // What changes while the job runs: the count of its progress events and its row.
  std::string motion(const std::string& id) const {
    std::size_t events = 0;
    for (const auto& p : events_->payloads("pipeline://progress")) events += p.value("job_id", "") == id;
    return fmt::format("{} {}", events, client_.invoke("get_job", {{"jobId", id}}).value.dump());
  }

  // Processes the application started that are still alive (itself excepted).
  std::vector<pid_t> children_left() const {
    std::vector<pid_t> pids;
    for (const auto& p : test_support::marked_processes(marker_))
      if (p.pid != app_.pid) pids.push_back(p.pid);
    return pids;
  }
  bool no_children_within(std::chrono::seconds limit) const {
    return test_support::EventStream::poll_until([&] { return children_left().empty(); }, limit);
  }

  const test_support::EventStream& events() const { return *events_; }
  fs::path data_dir() const { return dir_ / "xdg" / kAppId; }
  fs::path artifact(const std::string& video_id, const std::string& file) const {
    return data_dir() / "artifacts" / video_id / file;
  }
  std::string log() const {
    std::string all;
    for (int i = 1; i <= starts_; ++i) all += test_support::read_file(dir_ / fmt::format("app-{}.err", i));
    return all;
  }

 private:
  const Model& model_;
  fs::path dir_;
  std::string marker_;
  int starts_ = 0;
  test_support::AppProcess app_;
  test_support::AppClient client_;
  std::unique_ptr<test_support::EventStream> events_;
};

}  // namespace road
