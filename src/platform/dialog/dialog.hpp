#pragma once
// Native file dialogs (GTK file choosers) shown over the window. Without a
// window there is no dialog to show: open and save fail with kNoWindow.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace platform::dialog {

struct Filter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "mp4"
};

struct OpenOptions {
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> title;
  std::optional<std::filesystem::path> default_path;
  std::vector<Filter> filters;
};

struct SaveOptions {
  std::optional<std::string> title;
  std::optional<std::filesystem::path> default_path;
  std::vector<Filter> filters;
};

inline constexpr const char* kNoWindow = "no window to show a file dialog in";

// The chosen paths, or nothing when cancelled; fails when there is no window.
error::Result<std::optional<std::vector<std::filesystem::path>>> open(const OpenOptions& options);
error::Result<std::optional<std::filesystem::path>> save(const SaveOptions& options);

// A message box with one button; false when there is no window to show it on.
bool message(const std::string& title, const std::string& text);

// "*.mp4" and "*.MP4" for each extension: GTK matches patterns case-sensitively.
std::vector<std::string> patterns(const Filter& filter);

}  // namespace platform::dialog
