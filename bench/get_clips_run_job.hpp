#pragma once
// The job the whole-run benchmark gives the application: its source (a file,
// or a link to a loopback web server), its settings, the application's
// command line and environment, and a job run to its end while the
// machine's processors and the application's own work are sampled.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "get_clips_run_place.hpp"
#include "get_clips_run_sampler.hpp"
#include "road/road_model.hpp"
#include "support/app_client.hpp"

namespace get_clips_run {

// The source file served over loopback HTTP (with byte ranges), as a link's
// web server would serve it.
struct Site {
  httplib::Server server;
  std::thread thread;
  std::string url;
  explicit Site(const fs::path& file) {
    server.set_mount_point("/", file.parent_path().string());
    const int port = server.bind_to_any_port("127.0.0.1");
    url = fmt::format("http://127.0.0.1:{}/{}", port, file.filename().string());
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Site() {
    server.stop();
    thread.join();
  }
};

// The source's picture size, length and file size, as ffprobe reads them.
json probe_source(const std::string& path);
// The create_job source: the file, or the link `site` serves when given.
json source_input(const std::string& source, const json& info, double source_secs, const Site* site);
// The run's pipeline configuration: the whole video, captions and editing on.
json pipeline_config(double source_secs, const std::string& layout, const std::string& quality);

// The application the benchmark runs: this build's, or BROLVEK_BENCH_APP (an earlier build, to compare).
std::string app_binary();
std::vector<std::string> app_environment(const road::Model& model);

// While a job runs: the machine's processors and the application's own work,
// by clock time (seconds since the epoch).
struct JobSamples {
  struct Taken {
    double at = 0;
    std::map<int, Jiffies> jiffies;
    double app_cpu = 0;
  };
  std::vector<Taken> taken;
  void take(pid_t app) {
    taken.push_back({std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
                     processor_jiffies(), own_cpu_of(app)});
  }
  // The first sample at or after `when`, the last when none: a span measured
  // between two such samples holds all of the stage.
  const Taken& after(double when) const {
    for (const auto& t : taken)
      if (t.at >= when) return t;
    return taken.back();
  }
  const Taken& before(double when) const {
    const Taken* found = &taken.front();
    for (const auto& t : taken)
      if (t.at <= when) found = &t;
    return *found;
  }
};

// Runs the job to its end, polling it as the interface does; its last state.
json run_job(test_support::AppClient& client, pid_t app, const std::string& job_id, JobSamples& samples);

}  // namespace get_clips_run
