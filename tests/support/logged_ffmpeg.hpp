#pragma once
// An ffmpeg put first on PATH for one scope: it writes each call's arguments
// (space-joined, a line a call) to a log and runs the real ffmpeg, so a test
// sees exactly the command lines a stage ran. PATH is put back afterwards.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test_support {

class LoggedFfmpeg {
 public:
  // `dir` holds the stand-in and its log; `real` is the ffmpeg it runs.
  LoggedFfmpeg(const std::filesystem::path& dir, const std::filesystem::path& real)
      : log_(dir / "calls.log"), old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    std::filesystem::create_directories(dir);
    std::filesystem::remove(log_);
    {
      std::ofstream script(dir / "ffmpeg");
      script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log_.string() << "'\nexec '" << real.string()
             << "' \"$@\"\n";
    }
    std::filesystem::permissions(dir / "ffmpeg", std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir.string() + ":" + old_path_).c_str(), 1);
  }
  ~LoggedFfmpeg() { ::setenv("PATH", old_path_.c_str(), 1); }
  LoggedFfmpeg(const LoggedFfmpeg&) = delete;
  LoggedFfmpeg& operator=(const LoggedFfmpeg&) = delete;

  // The command lines run so far, in the order they started.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path log_;
  std::string old_path_;
};

}  // namespace test_support
