#pragma once
// The application's ffmpeg calls as the logging wrapper wrote them down, and
// the same calls run again alone ("bare"), one by one or as the stage's
// workers ran them.
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "get_clips_run_place.hpp"

namespace get_clips_run {

struct Call {
  std::vector<std::string> args;
  double start = 0;  // seconds since the epoch
  double secs = 0;
  double cpu = 0;    // user and system seconds
  std::vector<std::pair<std::string, std::string>> kept;  // work folder, its copy
  int nice = 0;      // the nice level it ran at
  std::string fontconfig_file;  // the subtitle renderer's font configuration it was given, if any
  double end() const { return start + secs; }
};

std::vector<Call> logged_calls();
// The calls whose output (last argument) is a file below `dir`: a part file,
// or a piece of a clip rendered in groups in the clip's work folder.
std::vector<Call> calls_writing_below(const fs::path& dir);
// The other calls that ran from `from` to `to` seconds since the epoch
// (output "-": the checks that decode what was written).
std::vector<Call> checks_between(double from, double to);
// The process ids of the preview's ffmpeg calls (the logging wrapper and the
// ffmpeg it started), read from the call files' names.
std::vector<pid_t> preview_call_pids();

// Seconds of user and system time of the waited-for children so far.
double children_cpu();
// Runs a logged call again by itself, at its nice level and with the font
// configuration it was given, into a scratch output of its own kind, reading
// the kept work folder copies; its wall time in seconds.
double run_bare(Call call, int n);
// The stage's workers, read off its calls, each worker's calls in the order it ran them.
std::vector<std::vector<Call>> stage_workers(std::vector<Call> calls);
// The stage's calls again, alone, as the stage ran them; each call's own wall
// time goes to `secs` (by worker, in order); the pool's wall time is returned.
double bare_as_staged(const std::vector<std::vector<Call>>& workers, std::vector<std::vector<double>>& secs);
double cpu_in(const std::vector<Call>& calls);
double seconds_in(const std::vector<Call>& calls);

}  // namespace get_clips_run
