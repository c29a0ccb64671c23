#pragma once
// One on-demand file from the asset host into its install path.
//
// The file streams into "<name>.part" beside its destination; the part file
// survives failures and restarts and is where the next attempt resumes (a
// "Range: bytes=N-" request; a 206 answer appends, any other success starts
// over). The finished file is trusted only once its length and SHA-256 match
// the manifest: then it is renamed onto its destination. A transient failure
// (no answer, 429, 5xx, a stalled or short body) is tried again after 1, 2, 4
// and 8 s; five attempts in a row that add nothing end the file, and an attempt
// that moved the part file forward starts the count again. A wrong digest or
// an overlong body deletes the part file and fetches the whole file once more.
// `is_stopped` is asked before every read and every wait slice, so a shutdown
// ends a run within about 100 ms even while the host is silent.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "json/record.hpp"

namespace clients::assets {

// The payload of "assets://progress".
struct AssetsProgress {
  std::string status;  // "running", "completed" or "failed"
  std::string current_file;
  std::uint64_t file_index = 0;
  std::uint64_t total_files = 0;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  double fraction = 0;
  std::optional<std::string> error;
  bool operator==(const AssetsProgress&) const = default;
};
constexpr auto describe_json(const AssetsProgress*) {
  using namespace json::record;
  using P = AssetsProgress;
  return record<P>("AssetsProgress", field("status", &P::status), field("current_file", &P::current_file),
                   field("file_index", &P::file_index), field("total_files", &P::total_files),
                   field("downloaded_bytes", &P::downloaded_bytes), field("total_bytes", &P::total_bytes),
                   field("fraction", &P::fraction), field("error", &P::error));
}
nlohmann::ordered_json to_json(const AssetsProgress& progress);

// done / total, at most 1; 1 when total is 0.
double fraction_of(std::uint64_t done, std::uint64_t total);

using ProgressSink = std::function<void(const AssetsProgress&)>;
using StopFn = std::function<bool()>;

}  // namespace clients::assets

namespace clients::assets::download {

namespace fs = std::filesystem;

// Where the run stands when this file starts, for its progress events.
struct ProgressContext {
  ProgressSink sink;  // may be empty
  std::string current_file;
  std::uint64_t file_index = 0;
  std::uint64_t total_files = 0;
  std::uint64_t done_before = 0;  // the run's bytes before this file
  std::uint64_t total_bytes = 0;
};

// Timing of the downloads; tests shorten them.
struct Settings {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds read_timeout{60'000};  // no read waits longer for data
  std::chrono::milliseconds wait_unit{1'000};      // the first retry wait; later ones double
  std::chrono::milliseconds event_interval{100};
};

// The URL of the next attempt.
using UrlFn = std::function<error::Result<std::string>()>;

// The part file of a destination: its file name followed by ".part".
fs::path part_path(const fs::path& destination);

error::Result<void> download(const UrlFn& url_for_attempt, const fs::path& destination, std::uint64_t size,
                             std::string_view sha256, const StopFn& is_stopped, const ProgressContext& progress,
                             const Settings& settings = {});

}  // namespace clients::assets::download
