#pragma once
// Removing a video with everything stored for it: its row (its jobs, clips,
// drafts, timings and transcript go with it by cascade), its artifacts, its
// rendered clips, its filmstrips and its files in the media caches. Not one
// transaction: once the row is gone the video is gone, and a later failure
// leaves only files nothing refers to.
#include <filesystem>
#include <string_view>

#include "db/db.hpp"
#include "error/error.hpp"
#include "i18n/msg.hpp"
#include "lib/state.hpp"

namespace commands::storage {

// Refused with InvalidInput `busy` while one of the video's jobs holds the
// single-operation slot; NotFound "Video not found: {}" without a row. Only
// the artifacts' removal can fail after the row is gone; the clip, filmstrip
// and cache removals ignore their failures.
error::Result<void> remove_video(lib::App& app, db::Db& db, std::string_view video_id, const i18n::Msg& busy);

// Deletes the entries of `dir` named "{video_id}.*" when `dir` lies inside
// `data_dir`; never fails.
void remove_prefixed_files(const std::filesystem::path& data_dir, const std::filesystem::path& dir,
                           std::string_view video_id);

}  // namespace commands::storage
