/*
 * Sets up what the source tests run on: media files, shell scripts standing in for bundled tools,
 * and video, job and clip rows. Media and scripts both go through work_dir() first, because its
 * first call points the config roots into this process's temp folder. The row helpers chain: the
 * ids from add_video_job are what add_clips needs, and a failed store call throws, ending the test
 * at its setup.
 */
#include "source_support.hpp"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "clients/ffmpeg_tool.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "store/clip.hpp"
#include "store/job.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace source_test {

namespace {

fs::path fixtures_dir() {
  static const fs::path p = test_support::kept_dir("brolvek-source-fixtures");
  return p;
}

}  // namespace

const fs::path& work_dir() {
  static const fs::path p = [] {
    fs::path d = test_support::process_temp_dir("brolvek-source");
    config::assets::set_root(d / "assets");
    config::artifacts::set_root(d / "artifacts");
    return d;
  }();
  return p;
}

fs::path fixture(const std::string& name, const std::vector<std::string>& args) {
  // Called only for its side effect: the roots must be set before make_media runs.
  work_dir();
  return test_support::make_media(fixtures_dir(), name, args);
}

fs::path av_clip(const std::string& name, int width, int height, int fps, double secs) {
  return fixture(name, test_support::av_clip_args(width, height, fps, secs));
}

StandInTool::StandInTool(const std::string& tool, const std::string& body) {
  work_dir();
  path = config::assets::bundled_tool_path(tool);
  fs::create_directories(path.parent_path());
  // Written beside the final path and renamed last, so the tool's path never shows a half-written
  // or non-executable script. The temporary stream closes at the end of its statement, before the
  // rename.
  fs::path partial = path.parent_path() / (tool + ".partial");
  std::ofstream(partial) << "#!/bin/sh\n" << body;
  fs::permissions(partial, fs::perms::owner_all);
  fs::rename(partial, path);
}

StandInTool::~StandInTool() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove(path, ignored);
}

VideoJob add_video_job(db::Db& db, const std::string& source_type, const std::string& source_path,
                       double duration_secs) {
  store::job::CreateJobInput input;
  // Any type other than "url" is stored as a file.
  if (source_type == "url") {
    store::job::UrlVideoSource url;
    url.url = source_path;
    url.title = "link";
    url.duration_secs = duration_secs;
    input.source = url;
  } else {
    store::job::FileVideoSource file;
    file.path = source_path;
    file.file_name = fs::path(source_path).filename().string();
    file.duration_secs = duration_secs;
    input.source = file;
  }
  auto job = store::job::create_with_video(db, input);
  if (!job) throw std::runtime_error("cannot create the video row: " + job.error().text);
  return {job->video_id, job->id};
}

std::string add_video(db::Db& db, const std::string& source_type, const std::string& source_path,
                      double duration_secs) {
  return add_video_job(db, source_type, source_path, duration_secs).video_id;
}

void add_clips(db::Db& db, const VideoJob& ids, const std::vector<std::pair<long, long>>& spans) {
  std::vector<store::clip::Clip> clips;
  float score = 100;
  for (auto [start, end] : spans) {
    store::clip::Clip clip;
    clip.title = "clip";
    // Post-decrement, so three spans score 100, 99 and 98: the first span given ranks highest.
    clip.score = score--;
    clip.segments = {{start, end}};
    clips.push_back(clip);
  }
  auto stored = store::clip::replace_for_job(db, ids.video_id, ids.job_id, clips);
  if (!stored) throw std::runtime_error("cannot store clips");
}

}  // namespace source_test
