/*
 * Prepares what the benchmark hands to the application and drives one job to its end. The JSON
 * from probe_source feeds source_input, whose result describes the source, while pipeline_config
 * holds the settings. run_job then starts a job that already exists under `job_id` and fills the
 * samples as it polls.
 */
#include "get_clips_run_job.hpp"

#include <cstdlib>
#include <stdexcept>

#include "clients/ffmpeg_tool.hpp"

namespace get_clips_run {

using namespace std::chrono_literals;

// Throws when ffprobe cannot be run, fails or takes over a minute, and also when its output is not
// valid JSON.
json probe_source(const std::string& path) {
  auto run = clients::ffmpeg::run_captured("/usr/bin/ffprobe",
                                           {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                            "stream=width,height:format=duration,size", "-of", "json", path},
                                           60'000);
  if (!run || !run->success()) throw std::runtime_error("ffprobe cannot read " + path);
  return json::parse(run->out);
}

std::string app_binary() {
  const char* other = std::getenv("BROLVEK_BENCH_APP");
  return other ? std::string(other) : std::string(BROLVEK_BINARY_DIR) + "/brolvek";
}

std::vector<std::string> app_environment(const road::Model& model) {
  auto env = model.environment();
  // The calls folder named here is the one logged_calls and preview_call_pids read afterwards.
  env.insert(env.end(), {"XDG_DATA_HOME=" + (work_dir() / "xdg").string(), "DISPLAY=", "WAYLAND_DISPLAY=", marker(),
                         "BROLVEK_BENCH_CALLS=" + (work_dir() / "calls").string()});
  return env;
}

// Samples before each poll, so `samples` holds at least one entry on return, which
// JobSamples::after and before rely on. The last sample precedes the reply that showed the job
// ended. A reply without a status counts as still running, and no time limit applies.
json run_job(test_support::AppClient& client, pid_t app, const std::string& job_id, JobSamples& samples) {
  client.invoke("start_pipeline", {{"jobId", job_id}});
  for (;;) {
    samples.take(app);
    auto job = client.invoke("get_job", {{"jobId", job_id}}).value;
    const auto status = job.value("status", "");
    if (status == "completed" || status == "failed" || status == "cancelled") return job;
    std::this_thread::sleep_for(200ms);
  }
}

// Expects the JSON of probe_source. ffprobe writes the file size as a string, hence the stoull; it
// is parsed even when a site is given and the link form replaces the whole object.
json source_input(const std::string& source, const json& info, double source_secs, const Site* site) {
  json input = {{"type", "file"},
                {"path", source},
                {"file_name", fs::path(source).filename().string()},
                {"duration_secs", source_secs},
                {"width", info["streams"][0]["width"]},
                {"height", info["streams"][0]["height"]},
                {"fps", 30},
                {"file_size_bytes", std::stoull(info["format"]["size"].get<std::string>())}};
  if (site) {
    input = {{"type", "url"},
             {"url", site->url},
             {"title", fs::path(source).stem().string()},
             {"duration_secs", source_secs},
             {"width", info["streams"][0]["width"]},
             {"height", info["streams"][0]["height"]},
             {"fps", 30},
             {"thumbnail_url", ""},
             {"extractor", "generic"}};
  }
  return input;
}

// The range runs from 0 to `source_secs`, so a 600-second source gives {0, 600}; only layout mode
// and quality vary otherwise.
json pipeline_config(double source_secs, const std::string& layout, const std::string& quality) {
  return {{"range", {0, source_secs}},
          {"detection", {{"genre", "talk"}, {"clip_length", {10, 30}}, {"prompt", ""}}},
          {"captions", {{"enabled", true}}},
          {"layout", {{"ratio", "9:16"}, {"mode", layout}, {"quality", quality}}},
          {"editing_style", {{"enabled", true}}},
          {"model", {{"provider", "openai"}, {"model", "openai-luna"}}}};
}

}  // namespace get_clips_run
