#pragma once
// What the media benchmarks share: a work folder below /tmp that is also the
// assets and artifacts root, set-up commands that must succeed, generated
// stand-in models, a generated source video and bare ffmpeg runs to measure
// against. Everything is made on first use and kept for later runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/artifacts.hpp"
#include "config/assets.hpp"

extern char** environ;

namespace bench_fixture {

namespace fs = std::filesystem;

// temp / name, made and set as the roots on the first call; one per program.
inline const fs::path& work_dir(const char* name) {
  static const fs::path dir = [name] {
    fs::path d = fs::temp_directory_path() / name;
    fs::create_directories(d);
    config::assets::set_root(d / "assets");
    config::artifacts::set_root(d / "artifacts");
    return d;
  }();
  return dir;
}

inline void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "bench setup failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// The stand-in models of make_test_models.py named by `only`, made into `dir`
// unless `marker` (one of them) is there already.
inline fs::path generated_models(const fs::path& dir, std::string_view marker, std::string_view only) {
  if (!fs::exists(dir / marker))
    run_or_die("/usr/bin/python3 " + std::string(BROLVEK_SCRIPTS_DIR) + "/make_test_models.py " + dir.string() +
               " --only " + std::string(only) + " --no-expected >/dev/null");
  return dir;
}

// Runs ffmpeg directly with its output discarded; its exit status.
inline int run_bare(const std::vector<std::string>& args) {
  std::string program = config::assets::tool_path("ffmpeg").string();
  std::vector<std::string> copy = args;
  std::vector<char*> argv{program.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return rc;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// BROLVEK_BENCH_SOURCE when set, else `file`: testsrc2 at `size` with a sine
// tone, `seconds` long, made once with `extra` encoder options.
inline std::string source_video(const fs::path& file, std::string_view size, int seconds,
                                const std::vector<std::string>& extra = {}) {
  if (const char* given = std::getenv("BROLVEK_BENCH_SOURCE")) return given;
  if (!fs::exists(file)) {
    const auto length = std::to_string(seconds);
    std::vector<std::string> make{"-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=size=" + std::string(size) + ":rate=30:duration=" + length,
                                  "-f", "lavfi", "-i", "sine=duration=" + length, "-c:v", "libx264", "-preset",
                                  "ultrafast"};
    make.insert(make.end(), extra.begin(), extra.end());
    for (const char* tail : {"-c:a", "aac", "-shortest"}) make.emplace_back(tail);
    make.push_back(file.string());
    if (run_bare(make) != 0) throw std::runtime_error("cannot make the bench source");
  }
  return file.string();
}

}  // namespace bench_fixture
