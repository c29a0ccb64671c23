/*
 * Builds the files client tests work on: media clips kept in a folder shared between processes,
 * and texts or scripts in a folder owned by the running process. Both ways pass through dir(),
 * whose first call also points the assets and artifacts roots into that folder.
 */
#include "media_support.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "clients/ffmpeg_tool.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace media_test {

const fs::path& dir() {
  static const fs::path path = [] {
    fs::path p = test_support::process_temp_dir("brolvek-media");
    config::assets::set_root(p / "assets");
    config::artifacts::set_root(p / "artifacts");
    return p;
  }();
  return path;
}

fs::path make(const std::string& name, const std::vector<std::string>& args) {
  // Called for its side effect, so a test that makes nothing but clips still has both roots set.
  dir();
  // Shared by the test processes, so each fixture is made once.
  static const fs::path fixtures = test_support::kept_dir("brolvek-media-fixtures");
  fs::create_directories((fixtures / name).parent_path());
  return test_support::make_media(fixtures, name, args);
}

namespace {

fs::path write_file(const std::string& name, const std::string& text, bool executable) {
  fs::path out = dir() / name;
  fs::path partial = out.parent_path() / ("partial-" + std::to_string(::getpid()) + "-" + out.filename().string());
  // The unnamed stream is closed at the end of this statement, so the text is flushed before the
  // mode and the name change.
  std::ofstream(partial, std::ios::binary) << text;
  if (executable) fs::permissions(partial, fs::perms::owner_all);
  // Renaming within one folder means a reader of the final name finds whole text with its mode
  // already set.
  fs::rename(partial, out);
  return out;
}

}  // namespace

fs::path write_text(const std::string& name, const std::string& text) { return write_file(name, text, false); }

fs::path write_script(const std::string& name, const std::string& body) {
  return write_file(name, "#!/bin/sh\n" + body, true);
}

fs::path av_clip(const std::string& name, double secs, int fps, int width, int height) {
  return make(name, test_support::av_clip_args(width, height, fps, secs));
}

}  // namespace media_test
