#pragma once
// Which stretch of the source a video's analyses are measured on. Every
// analysis is on the working proxy's timeline, and the proxy is cut to the
// range of the job that made it. Analyses made from the source file before
// the proxy exists assume the proxy will be cut at the running job's window;
// a job with another range that comes after a kill, before the proxy was
// made, would otherwise read them on a timeline they were not made for.
//
// So the video keeps the window its analyses are on ("timeline.json" beside
// them), and each clip job keeps the window its own outputs (moments, edit
// plan, clips) were made on. Before a job runs, both are checked against the
// window the job will see, and what was made for another window is removed
// so that the stages make it again.
#include <filesystem>
#include <optional>
#include <string_view>

#include "clients/ffmpeg_args.hpp"
#include "db/db.hpp"
#include "error/error.hpp"

namespace pipeline::timeline {

namespace fs = std::filesystem;
using clients::ffmpeg::TrimWindow;

// The window a set of analyses was made for; none for the whole video.
struct Stamp {
  std::optional<TrimWindow> window;
};

bool same_window(const Stamp& a, const Stamp& b);

// The stamps' files: beside the video's analyses, and in the job's folder.
fs::path video_stamp_path(std::string_view video_id);
fs::path job_stamp_path(std::string_view video_id, std::string_view job_id);

// A stamp file's window; none when there is no (readable) file.
std::optional<Stamp> read_stamp(const fs::path& path);
error::Result<void> write_stamp(const fs::path& path, const Stamp& stamp);

struct JobTimeline {
  std::string_view video_id;
  std::string_view job_id;
  std::optional<TrimWindow> job_window;  // where this job would cut a proxy
  bool proxy_exists = false;             // a proxy is there: its window holds
  fs::path audio_dir;                    // the speech and peaks WAVs
  fs::path clips_dir;                    // the video's rendered clips
};

// What was removed for being on another timeline.
struct Settled {
  bool video_analyses = false;
  bool job_outputs = false;
};

// Checks and records the stamps before a clip job's stages run; removes the
// video's analyses, or the job's own outputs, made for another window.
error::Result<Settled> settle(db::Db& db, const JobTimeline& job);

}  // namespace pipeline::timeline
