// The whole-run benchmark's ffmpeg, put in the application's assets tree in
// place of the tool: it runs the system ffmpeg with the same arguments and
// logs the call into $BROLVEK_BENCH_CALLS: its arguments as <its pid>.args at
// once, and once it has ended <its pid>.json (arguments, start,
// wall time, the tool's user and system time, exit code, nice level, the
// fontconfig file it was given, and a copy of the render's work folder it
// read: graph and subtitles, kept aside before the render removes them), so
// the calls can be run again alone. A program of its own rather than a
// script: what it adds to each call (a few milliseconds, a megabyte) stays
// out of the stage it measures; an interpreter took a tenth of a second a
// call, on the render's path.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

using Kept = std::vector<std::pair<std::string, std::string>>;  // work folder, its copy

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Copies each render work folder the arguments name (".<clip id>" below the
// clips folder); the graph and subtitles in the copy name each other by path,
// so those paths are turned to the copy's.
Kept keep_work_folders(const std::vector<std::string>& args, const fs::path& calls) {
  static const std::regex kFolder(R"re((/[^:'"\\\s]*?/\.[0-9a-f]{8}-[0-9a-f-]{27}))re");
  Kept kept;
  for (const auto& arg : args)
    for (auto m = std::sregex_iterator(arg.begin(), arg.end(), kFolder); m != std::sregex_iterator(); ++m) {
      const std::string folder = m->str(1);
      std::error_code ec;
      if (!fs::is_directory(folder, ec)) continue;
      bool seen = false;
      for (const auto& k : kept) seen = seen || k.first == folder;
      if (seen) continue;
      const auto copy = (calls / (std::to_string(::getpid()) + "-" + std::to_string(kept.size()))).string();
      fs::copy(folder, copy, fs::copy_options::recursive, ec);
      for (const auto& f : fs::directory_iterator(copy, ec)) {
        const auto ext = f.path().extension();
        if (ext != ".txt" && ext != ".ass") continue;
        std::ifstream in(f.path());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        replace_all(text, folder, copy);
        std::ofstream(f.path(), std::ios::trunc) << text;
      }
      kept.emplace_back(folder, copy);
    }
  return kept;
}

pid_t running_child = 0;

// A signal meant for ffmpeg reaches the logger first: it is passed on, and
// the logger ends when ffmpeg does.
void pass_on(int signal) {
  if (running_child > 0) ::kill(running_child, signal);
}

void pass_on_signals() {
  struct sigaction forward {};
  forward.sa_handler = pass_on;
  forward.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) ::sigaction(signal, &forward, nullptr);
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* calls_env = std::getenv("BROLVEK_BENCH_CALLS");
  const Kept kept = calls_env ? keep_work_folders(args, calls_env) : Kept{};

  // The arguments alone at once, as <its pid>.args: a call killed before
  // its end (a decoder that was read far enough, the background preview
  // when the application ends) writes no record, yet its work is counted.
  if (calls_env)
    std::ofstream(fs::path(calls_env) / (std::to_string(::getpid()) + ".args")) << nlohmann::json{{"args", args}}.dump();
  const double start = now_s();
  const pid_t logger = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // A kill that cannot be passed on (the application's own death takes the
    // logger with SIGKILL) still ends ffmpeg.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != logger) ::_exit(127);
    argv[0] = const_cast<char*>("/usr/bin/ffmpeg");
    ::execv("/usr/bin/ffmpeg", argv);
    ::_exit(127);
  }
  running_child = child;
  pass_on_signals();
  int status = 0;
  rusage used{};
  if (child < 0 || ::wait4(child, &status, 0, &used) < 0) return 127;
  const double secs = now_s() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!calls_env) return code;

  nlohmann::json call = {
      {"args", args},
      {"start", start},
      {"secs", secs},
      {"cpu", used.ru_utime.tv_sec + used.ru_stime.tv_sec + (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6},
      {"code", code},
      {"kept", nlohmann::json::array()},
      {"nice", ::getpriority(PRIO_PROCESS, 0)}};
  for (const auto& [folder, copy] : kept) call["kept"].push_back({folder, copy});
  if (const char* fonts = std::getenv("FONTCONFIG_FILE")) call["fontconfig_file"] = fonts;
  // Written under another name and renamed: the benchmark reads every ".json" it finds.
  const fs::path calls(calls_env);
  const auto part = calls / (std::to_string(::getpid()) + ".part");
  std::ofstream(part) << call.dump();
  std::error_code ec;
  fs::rename(part, calls / (std::to_string(::getpid()) + ".json"), ec);
  return code;
}
