#pragma once
// What the editor command tests share: the data commands' harness, media
// fixtures in a folder of their own, and stand-in tools in the assets tree.
#include <filesystem>
#include <string>
#include <vector>

#include "commands/data/command_support.hpp"

namespace editor_test {

// A folder of generated media kept for the whole test process.
const std::filesystem::path& media_dir();
// Makes `name` in media_dir() with ffmpeg (see test_support::make_media).
std::filesystem::path media(const std::string& name, const std::vector<std::string>& args);
// An executable shell script at `path`, replacing what was there.
void write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace editor_test
