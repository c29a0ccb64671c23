#pragma once
// Reading and writing an analysis artifact that is one typed JSON record
// ("shots.json", "faces.json"). A file that no longer decodes names itself in
// the error, and the analyses that own such a file can choose to report it and
// compute it again instead of being blocked by it for good.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/artifacts.hpp"
#include "error/error.hpp"
#include "json/record.hpp"

namespace pipeline::stored_record {

// None when the file does not exist; Io when it cannot be read; Json, with
// the path in front of the decoder's message, when it does not decode.
template <class T>
error::Result<std::optional<T>> read(const std::filesystem::path& path) {
  auto bytes = config::artifacts::read_bytes(path);
  if (!bytes) return error::fail(std::move(bytes.error()));
  if (!*bytes) return std::optional<T>();
  auto record = json::record::read<T>(**bytes);
  if (!record) return error::fail(error::json(path.string() + ": " + record.error().text));
  return std::optional<T>(std::move(*record));
}

// As `read`, but a file that does not decode is logged under `owner` and
// counts as absent, so the caller's next write replaces it.
template <class T>
error::Result<std::optional<T>> read_or_redo(const std::filesystem::path& path, std::string_view owner) {
  auto stored = read<T>(path);
  if (stored || stored.error().kind != error::ErrorKind::Json) return stored;
  std::fprintf(stderr, "%.*s: ignoring an unreadable stored analysis and computing it again (%s)\n",
               static_cast<int>(owner.size()), owner.data(), stored.error().text.c_str());
  return std::optional<T>();
}

// Compact JSON, replacing the file atomically.
template <class T>
error::Result<void> write(const std::filesystem::path& path, const T& value) {
  auto text = json::record::write(value);
  if (!text) return error::fail(std::move(text.error()));
  return config::artifacts::write_bytes(path, *text);
}

}  // namespace pipeline::stored_record
