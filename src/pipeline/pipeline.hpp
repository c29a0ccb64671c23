#pragma once
// The pipeline's stage tables: every stage id with its fixed English label, in
// run order, for Get Clips runs and for transcriptions.
#include <array>
#include <string>
#include <string_view>

namespace pipeline {

struct StageDef {
  std::string_view id;
  std::string_view label;
};

inline constexpr std::array<StageDef, 14> STAGES = {{
    {"source_prep", "Preparing source"},
    {"extract_audio", "Extracting audio"},
    {"peaks", "Extracting audio peaks"},
    {"transcribe", "Transcribing speech"},
    {"diarize", "Identifying speakers"},
    {"detect", "Detecting key moments"},
    {"edit", "Creating edit plan"},
    {"score", "Scoring virality"},
    {"shots", "Detecting scene cuts"},
    {"faces", "Detecting faces"},
    {"active_speaker", "Detecting active speaker"},
    {"fetch_master", "Preparing Full HD source"},
    {"render", "Finalizing clips"},
    {"cleanup", "Cleaning up"},
}};

inline constexpr std::array<StageDef, 5> TRANSCRIBE_STAGES = {{
    {"fetch_media", "Preparing media"},
    {"extract_audio", "Extracting audio"},
    {"transcribe", "Transcribing speech"},
    {"diarize", "Identifying speakers"},
    {"cleanup", "Cleaning up"},
}};

// The English label of a stage id; an id no table knows is its own label.
std::string stage_label(std::string_view id);

// The current local time as "YYYY-MM-DD HH:MM:SS.mmm".
std::string timestamp_now();

}  // namespace pipeline
