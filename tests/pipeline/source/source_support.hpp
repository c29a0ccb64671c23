#pragma once
// Fixtures for the source preparation tests: tiny media made with ffmpeg's
// lavfi sources (shared by the test processes of one user, made once), and a
// private assets and artifacts root per test process, so a stand-in tool put
// into its "bin" folder never reaches another process.
#include <filesystem>
#include <string>
#include <vector>

#include "db/db.hpp"

namespace source_test {

namespace fs = std::filesystem;

// This process's folder; sets the assets and artifacts roots below it once.
const fs::path& work_dir();
// Makes `name` once with ffmpeg (`args` after "-v error -nostdin -y", the output last).
fs::path fixture(const std::string& name, const std::vector<std::string>& args);
// H.264/AAC testsrc2 with a sine tone, in the container of the name's extension.
fs::path av_clip(const std::string& name, int width, int height, int fps, double secs);

// An executable shell script at the assets tree's tool path of `tool`; removed
// by the destructor, so the system tool serves again.
struct StandInTool {
  StandInTool(const std::string& tool, const std::string& body);
  ~StandInTool();
  fs::path path;
};

struct VideoJob {
  std::string video_id;
  std::string job_id;
};

// A video row ("file" or "url") with its Get Clips job.
VideoJob add_video_job(db::Db& db, const std::string& source_type, const std::string& source_path,
                       double duration_secs);
// The same, answering the video id.
std::string add_video(db::Db& db, const std::string& source_type, const std::string& source_path,
                      double duration_secs);

// Stores clips of the given [start_ms, end_ms] spans for the job, in score order.
void add_clips(db::Db& db, const VideoJob& ids, const std::vector<std::pair<long, long>>& spans);

}  // namespace source_test
