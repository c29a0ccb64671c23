#pragma once
// Commands of the Transcripts page's list and the per-video transcript and
// audio-peaks artifacts.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/artifacts.hpp"
#include "error/error.hpp"
#include "lib/dispatcher.hpp"

namespace commands::transcript {

// A video's JSON artifact as stored, or none when the file does not exist.
// An id that is not a single plain path component names none (it never
// reaches a file outside the artifacts tree). Content that is not the
// artifact's shape is a Json error.
error::Result<std::optional<nlohmann::ordered_json>> read_video_artifact(std::string_view video_id,
                                                                         config::artifacts::ArtifactKind kind);

void register_commands(lib::Registry& registry);

}  // namespace commands::transcript
