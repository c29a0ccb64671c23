#include "commands/storage.hpp"

#include <fmt/format.h>

#include <system_error>

#include "config/artifacts.hpp"
#include "config/cancel.hpp"
#include "store/job.hpp"
#include "store/video.hpp"

namespace commands::storage {

namespace fs = std::filesystem;

namespace {

bool lies_inside(const fs::path& dir, const fs::path& root) {
  const auto inner = dir.lexically_normal();
  const auto outer = root.lexically_normal();
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
    if (b->empty()) continue;  // the empty name after a trailing separator
    if (a == inner.end() || *a != *b) return false;
  }
  return true;
}

void remove_tree_quietly(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace

void remove_prefixed_files(const fs::path& data_dir, const fs::path& dir, std::string_view video_id) {
  if (!lies_inside(dir, data_dir)) return;
  const std::string prefix = fmt::format("{}.", video_id);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code ignored;
    // Files only: a directory of that name is left alone.
    if (!it->is_directory(ignored)) fs::remove(it->path(), ignored);
  }
}

error::Result<void> remove_video(lib::App& app, db::Db& db, std::string_view video_id, const i18n::Msg& busy) {
  auto jobs = store::job::ids_for_video(db, video_id);
  if (!jobs) return error::fail(std::move(jobs.error()));
  for (const auto& id : *jobs) {
    if (config::cancel::is_current(id)) return error::fail(error::invalid_input(busy));
  }
  auto removed = store::video::remove(db, video_id);
  if (!removed) return error::fail(std::move(removed.error()));
  if (!*removed) return error::fail(error::not_found(fmt::format("Video not found: {}", video_id)));
  // A stored id that is not one plain name never steers a removal elsewhere.
  if (!config::artifacts::is_valid_id(video_id)) return {};
  if (auto artifacts = config::artifacts::remove_video_dir(video_id); !artifacts) return artifacts;
  const fs::path& data = app.data_dir;
  remove_tree_quietly(data / "clips" / fs::path(video_id));
  remove_tree_quietly(data / "cache" / "filmstrips" / fs::path(video_id));
  for (const char* cache : {"proxies", "audio", "media", "masters"}) {
    remove_prefixed_files(data, data / "cache" / cache, video_id);
  }
  return {};
}

}  // namespace commands::storage
