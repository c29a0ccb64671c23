#pragma once
// The editor's analysis run: brings the shot, face and active-speaker analyses
// of one video up to date around chosen segments, on a thread of its own,
// without a pipeline job. It reports through "editor-analysis://progress".
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/time_range.hpp"
#include "error/error.hpp"
#include "app/dispatcher.hpp"
#include "app/state.hpp"
#include "json/record.hpp"

namespace commands::pipeline {

using domain::time_range::TimeRange;

inline constexpr std::string_view kEditorAnalysisEvent = "editor-analysis://progress";

struct EditorAnalysisProgress {
  std::string video_id;
  std::string stage;  // "shots", "faces" or "active_speaker"
  double fraction = 0.0;
  std::string status;  // "running", "completed" or "failed"
  std::optional<std::string> error;
};

constexpr auto describe_json(const EditorAnalysisProgress*) {
  using namespace json::record;
  using P = EditorAnalysisProgress;
  return record<P>("EditorAnalysisProgress", field("video_id", &P::video_id), field("stage", &P::stage),
                   field("fraction", &P::fraction), field("status", &P::status), field("error", &P::error));
}
nlohmann::ordered_json to_json(const EditorAnalysisProgress& progress);

// One analysis of the run; it computes only what its artifact does not cover yet.
using EditorAnalysisStep =
    std::function<error::Result<void>(std::string_view video_id, const std::filesystem::path& proxy,
                                      const std::filesystem::path& speech_audio, const std::vector<TimeRange>& ranges,
                                      const std::function<void(double)>& progress)>;

// Shots, then faces (they need the cuts), then the active speaker (it needs the faces).
struct EditorAnalysisSteps {
  EditorAnalysisStep shots;
  EditorAnalysisStep faces;
  EditorAnalysisStep active_speaker;
};

EditorAnalysisSteps product_editor_analysis_steps();

void emit_editor_analysis_progress(app::App& app, const EditorAnalysisProgress& payload);
void report_editor_analysis(app::App& app, std::string_view video_id, std::string_view stage, double fraction,
                            std::string_view status, std::optional<std::string> error);

// One stage's progress callback: emits only when the whole percent changes
// (a fall counts); its first call always emits.
struct StageReporter {
  app::App* app = nullptr;
  std::string video_id;
  std::string stage;
  std::atomic<std::uint64_t> last_percent{~std::uint64_t{0}};
};
void editor_analysis_progress(StageReporter& reporter, double fraction);

// What the run's thread owns.
struct EditorAnalysisRun {
  app::App* app = nullptr;
  std::string video_id;
  std::filesystem::path proxy;
  std::filesystem::path speech_audio_dir;
  std::vector<TimeRange> ranges;
  std::string operation_key;
  app::RunningFlag running;
  EditorAnalysisSteps steps;
};

// Starts the run and returns; the analyses run on their own thread. Busy
// "error.busy.faceAnalysis" while a run is under way, "error.busy.anotherJob"
// while another operation holds the slot.
error::Result<void> run_editor_analysis(app::App& app, db::Db& db, std::string_view video_id,
                                        const std::vector<TimeRange>& segments, EditorAnalysisSteps steps);

void editor_analysis_thread(EditorAnalysisRun run);

void register_editor_analysis(app::Registry& registry);

}  // namespace commands::pipeline
