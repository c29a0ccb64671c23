#include "get_clips_run_place.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace get_clips_run {

const std::string& marker() {
  static const std::string text = fmt::format("BROLVEK_BENCH_RUN=whole-run-{}", ::getpid());
  return text;
}

// The run's data and logs, gigabytes of them: removed when the program exits
// unless BROLVEK_BENCH_KEEP=1 asks to keep them.
fs::path work_dir() {
  static const fs::path dir = [] {
    const char* keep = std::getenv("BROLVEK_BENCH_KEEP");
    fs::path d = keep && std::string_view(keep) == "1" ? test_support::kept_temp_dir("brolvek-bench-kept")
                                                       : test_support::process_temp_dir("brolvek-bench-run");
    fs::create_directories(d / "calls");
    return d;
  }();
  return dir;
}

fs::path data_dir() { return work_dir() / "xdg" / "com.dasko.brolvek"; }

// The application's ffmpeg is bench/ffmpeg_call_logger.cpp (it logs each call
// into the calls folder named by BROLVEK_BENCH_CALLS and runs the system ffmpeg).
fs::path wrapper_path() { return data_dir() / "assets" / "bin" / "ffmpeg"; }

void install_ffmpeg_wrapper() {
  fs::create_directories(wrapper_path().parent_path());
  fs::copy_file(BROLVEK_BENCH_CALL_LOGGER, wrapper_path(), fs::copy_options::overwrite_existing);
  fs::permissions(wrapper_path(), fs::perms::owner_all);
}

}  // namespace get_clips_run
