#pragma once
// Tiny media fixtures generated with ffmpeg's lavfi sources, made once per
// user, and one temporary folder per test process that serves as the assets
// and artifacts root and holds what the tests write.
#include <filesystem>
#include <string>
#include <vector>

namespace media_test {

// The process's work folder, removed when it exits; sets the assets and
// artifacts roots once.
const std::filesystem::path& dir();
// Runs ffmpeg with `args` (after "-v error -y") to make `name` once per user.
std::filesystem::path make(const std::string& name, const std::vector<std::string>& args);
// A file with the given text content.
std::filesystem::path write_text(const std::string& name, const std::string& text);
// An executable shell script.
std::filesystem::path write_script(const std::string& name, const std::string& body);

// 320x240 testsrc2 with a sine tone, `secs` long, at `fps`.
std::filesystem::path av_clip(const std::string& name, double secs, int fps = 25, int width = 320, int height = 240);

}  // namespace media_test
