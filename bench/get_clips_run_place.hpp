#pragma once
// Where the whole-run benchmark keeps its run: the marker its processes carry,
// the work folder (the data folder, the call logs, the bare runs' outputs)
// and the logging ffmpeg the application is given.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace get_clips_run {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Names this benchmark's processes: two benchmarks side by side count only their own.
const std::string& marker();

// The run's data and logs, gigabytes of them: removed when the program exits
// unless BROLVEK_BENCH_KEEP=1 asks to keep them.
fs::path work_dir();
fs::path data_dir();

// The application's ffmpeg is bench/ffmpeg_call_logger.cpp (it logs each call
// into the calls folder named by BROLVEK_BENCH_CALLS and runs the system ffmpeg).
fs::path wrapper_path();
void install_ffmpeg_wrapper();

}  // namespace get_clips_run
