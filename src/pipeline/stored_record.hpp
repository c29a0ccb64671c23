#pragma once
// Reading and writing an analysis artifact that is one typed JSON record
// ("shots.json", "faces.json"). A file that no longer decodes names itself in
// the error, and the analyses that own such a file can choose to report it and
// compute it again instead of being blocked by it for good. The incremental
// analyses (shots, faces, active speaker) read what they stored and plan a
// request against it here, so the three share one rule for what they keep.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/artifacts.hpp"
#include "pipeline/coverage.hpp"
#include "error/error.hpp"
#include "error/try.hpp"
#include "json/record.hpp"

namespace pipeline::stored_record {

// `config::artifacts::read_record`: none when the file does not exist; Io
// when it cannot be read; Json, naming the file, when it does not decode.
template <class T>
error::Result<std::optional<T>> read(const std::filesystem::path& path) {
  return config::artifacts::read_record<T>(path);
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

// The stored analysis a request builds on, and what the request does.
template <class Analysis>
struct Increment {
  std::optional<Analysis> kept;  // the trusted stored analysis, when the request builds on it
  coverage::Request request;
};

// Reads the stored analysis as `read_or_redo` does and plans the request
// against it (`coverage::plan_request`); `trusted(stored)` says whether the
// stage may build on it. `Analysis` has a `covered` list.
template <class Analysis, class Trusted>
error::Result<Increment<Analysis>> plan_increment(const std::filesystem::path& path, std::string_view owner,
                                                  const std::vector<coverage::TimeRange>& requested,
                                                  std::int64_t duration_ms, const Trusted& trusted) {
  BROLVEK_TRY(stored, read_or_redo<Analysis>(path, owner));
  const bool present = stored->has_value();
  const bool trust = present && trusted(**stored);
  Increment<Analysis> increment;
  increment.request = coverage::plan_request(requested, duration_ms, present,
                                             trust ? std::optional((*stored)->covered) : std::nullopt);
  if (increment.request.builds_on_stored) increment.kept = std::move(*stored);
  return increment;
}

// Tracks stored without the ranges they cover come from a whole-video run or
// an older form: shown as they are, never built on.
template <class Analysis>
bool covers_its_tracks(const Analysis& stored) {
  return !stored.covered.empty() || stored.tracks.empty();
}

// Compact JSON, replacing the file atomically.
template <class T>
error::Result<void> write(const std::filesystem::path& path, const T& value) {
  return config::artifacts::write_record(path, value);
}

}  // namespace pipeline::stored_record
