#pragma once
// Native file dialogs (GTK file choosers) shown over the window. Without a
// window every dialog answers "cancelled".
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// The chosen paths, or nothing when cancelled or when there is no window.
std::optional<std::vector<std::filesystem::path>> open(const OpenOptions& options);
std::optional<std::filesystem::path> save(const SaveOptions& options);

// A message box with one button; false when there is no window to show it on.
bool message(const std::string& title, const std::string& text);

// "*.mp4" and "*.MP4" for each extension: GTK matches patterns case-sensitively.
std::vector<std::string> patterns(const Filter& filter);

}  // namespace platform::dialog
