// The interface's view of backend contracts is written from the backend
// itself, so the two languages cannot drift apart by hand: the command names
// the bridge's `invoke` accepts (the registry and the granted shell commands);
// from the record descriptions, the render plan the editor sends with
// `export_clip`, the Get Clips configuration sent with `create_job`, the
// library's items, the videos and their clips; and the stage ids of both
// kinds of job (the stage tables). A renamed command, field or stage fails
// here until the file is written again, and the interface's type check then
// fails where it still uses the old name.
//
//   BROLVEK_WRITE_INTERFACE_TYPES=1 ctest --test-dir build -R InterfaceContract   # writes the files
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "clients/assets/download.hpp"
#include "clients/ffmpeg_probe.hpp"
#include "commands/editor_analysis.hpp"
#include "commands/export/export.hpp"
#include "commands/update.hpp"
#include "domain/pipeline_config.hpp"
#include "json/record.hpp"
#include "json/typescript.hpp"
#include "app/capabilities.hpp"
#include "main/commands.hpp"
#include "pipeline/calibrate/run.hpp"
#include "pipeline/filmstrip.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/progress.hpp"
#include "domain/plan.hpp"
#include "store/asset.hpp"
#include "store/clip.hpp"
#include "store/prompt.hpp"
#include "store/stage_timing.hpp"
#include "store/style_preset.hpp"
#include "store/transcript.hpp"
#include "store/video.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"

namespace {

namespace rec = json::record;
using test_support::read_file;

constexpr std::string_view kWriteSwitch = "BROLVEK_WRITE_INTERFACE_TYPES";

// Compares the committed file with what the backend says, or writes it when asked.
void expect_file(const std::string& relative, const std::string& expected) {
  const std::string path = std::string(BROLVEK_SOURCE_DIR) + "/" + relative;
  if (const char* write = std::getenv(kWriteSwitch.data()); write && std::string_view(write) == "1") {
    std::ofstream(path, std::ios::trunc) << expected;
  }
  EXPECT_EQ(read_file(path), expected) << relative << " does not follow the backend; write it again with "
                                       << kWriteSwitch << "=1 ctest --test-dir build -R InterfaceContract";
}

std::string header(std::string_view source) {
  return "// Written from " + std::string(source) +
         " by tests/app/interface_contract_test.cpp; do not edit.\n"
         "// BROLVEK_WRITE_INTERFACE_TYPES=1 ctest --test-dir build -R InterfaceContract writes it again.\n";
}

using json::typescript::Emitter;
using json::typescript::type_of;

std::string blocks_of(const Emitter& e) {
  std::string text;
  for (const auto& block : e.blocks) text += "\n" + block;
  return text;
}

}  // namespace

TEST(InterfaceContract, CommandNamesFollowTheRegistry) {
  app::Registry registry;
  start::commands::register_all(registry);
  std::set<std::string> names;
  for (const auto& [name, command] : registry.commands) names.insert(name);
  for (const auto& key : app::capabilities::granted_keys()) names.insert(key);
  std::string text = header("the command registry and the granted shell commands") +
                     "\n/** Every command the bridge's `invoke` may name. */\nexport type CommandName =\n";
  for (const auto& name : names) text += "  | \"" + name + "\"\n";
  text.back() = ';';
  text += "\n";
  expect_file("ui/src/bridge/commandNames.ts", text);
}

TEST(InterfaceContract, PlanTypesFollowTheRecords) {
  Emitter e;
  e.imported = {{"TextStyle", "../styles/records"}, {"CaptionStyle", "../styles/records"}};
  type_of<domain::plan::RenderPlan>(e);
  const std::string text = header("the render plan's record descriptions (src/domain/plan.hpp)") +
                           json::typescript::import_lines(e) + blocks_of(e);
  expect_file("ui/src/export/planTypes.ts", text);
}

TEST(InterfaceContract, PipelineConfigFollowsItsRecord) {
  Emitter e;
  e.imported = {{"CaptionStyle", "../styles/records"}};
  type_of<domain::pipeline_config::PipelineConfig>(e);
  const std::string text = header("the Get Clips configuration's record descriptions (src/domain/pipeline_config.hpp)") +
                           json::typescript::import_lines(e) + blocks_of(e);
  expect_file("ui/src/getclips/pipelineConfigTypes.ts", text);
}

TEST(InterfaceContract, StageIdsFollowTheStageTables) {
  const auto list = [](std::string_view name, std::string_view what, const auto& stages) {
    std::string text = "\n/** " + std::string(what) + ", in run order. */\nexport const " + std::string(name) + " = [\n";
    for (const auto& stage : stages) text += "  \"" + std::string(stage.id) + "\",\n";
    return text + "] as const;\n";
  };
  std::string text = header("the stage tables (src/pipeline/pipeline.hpp)") +
                     list("CLIP_STAGE_IDS", "Every stage a Get Clips run may have", pipeline::STAGES) +
                     list("TRANSCRIBE_STAGE_IDS", "Every stage of a transcription", pipeline::TRANSCRIBE_STAGES) +
                     "\nexport type StageId = (typeof CLIP_STAGE_IDS)[number] | (typeof TRANSCRIBE_STAGE_IDS)[number];\n";
  expect_file("ui/src/shared/stageIds.ts", text);
}

// A record whose JSON form is written by hand: the form writes the described
// keys in their order, and the interface file is written from the description.
template <class T>
void expect_keys_described(const nlohmann::ordered_json& json_form, std::string_view what) {
  std::vector<std::string> written, described;
  for (const auto& item : json_form.items()) written.push_back(item.key());
  std::apply([&](const auto&... m) { (described.emplace_back(m.key), ...); }, rec::Describe<T>::get().members);
  EXPECT_EQ(written, described) << what;
}

template <class T>
void expect_record_file(const nlohmann::ordered_json& json_form, std::string_view source, const std::string& relative,
                        Emitter e = {}) {
  expect_keys_described<T>(json_form, relative);
  type_of<T>(e);
  expect_file(relative, header(source) + json::typescript::import_lines(e) + blocks_of(e));
}

TEST(InterfaceContract, AssetVideoAndClipFollowTheirRecords) {
  expect_record_file<store::asset::Asset>(store::asset::to_json(store::asset::Asset{}),
                                          "the library item's record description (src/store/asset.hpp)",
                                          "ui/src/library/assetTypes.ts");
  expect_record_file<store::video::Video>(store::video::to_json(store::video::Video{}),
                                          "the video's record description (src/store/video.hpp)",
                                          "ui/src/videos/videoTypes.ts");
  // A clip's render failure is written as its localized message record.
  Emitter clip;
  clip.written_as = {{"Clip.render_error", "unknown"}};
  expect_record_file<store::clip::Clip>(store::clip::to_json(store::clip::Clip{}),
                                        "the clip's record description (src/store/clip.hpp)",
                                        "ui/src/videos/clipTypes.ts", clip);
}

namespace {

// The records the other generated files declare, by the module each is in.
std::map<std::string, std::string> generated_records() {
  std::map<std::string, std::string> modules;
  const auto add = [&](const Emitter& e, const std::string& module) {
    for (const auto& name : e.emitted) modules.emplace(name, module);
  };
  Emitter plan, config, asset, video, clip, job;
  plan.imported = config.imported = {{"TextStyle", "../styles/records"}, {"CaptionStyle", "../styles/records"}};
  type_of<domain::plan::RenderPlan>(plan);
  type_of<domain::pipeline_config::PipelineConfig>(config);
  type_of<store::asset::Asset>(asset);
  type_of<store::video::Video>(video);
  type_of<store::clip::Clip>(clip);
  add(plan, "../export/planTypes");
  add(config, "../getclips/pipelineConfigTypes");
  add(asset, "../library/assetTypes");
  add(video, "../videos/videoTypes");
  add(clip, "../videos/clipTypes");
  modules.merge(plan.imported);
  job.imported = modules;
  type_of<store::job::Job>(job);
  add(job, "../lib/jobTypes");
  return modules;
}

// The Job's failure is written as its localized message record, or as the
// older plain text a stored row may still hold.
Emitter job_emitter() {
  Emitter e;
  e.written_as = {{"Job.error_message", "unknown"}};
  e.imported = {{"PipelineConfig", "../getclips/pipelineConfigTypes"}};
  return e;
}

}  // namespace

TEST(InterfaceContract, JobFollowsItsRecord) {
  expect_record_file<store::job::Job>(store::job::to_json(store::job::Job{}), "the job's record description (src/store/job.hpp)",
                                      "ui/src/lib/jobTypes.ts", job_emitter());
}

// A command result whose JSON form is written by hand writes the keys its
// description names, in their order, so the generated type is what it sends.
TEST(InterfaceContract, HandWrittenResultsWriteTheirDescribedKeys) {
  expect_keys_described<pipeline::StageInfo>(pipeline::to_json(pipeline::StageInfo{}), "StageInfo");
  expect_keys_described<store::stage_timing::StageTiming>(store::stage_timing::to_json(store::stage_timing::StageTiming{}),
                                                          "StageTiming");
  expect_keys_described<store::prompt::PromptPreset>(store::prompt::to_json(store::prompt::PromptPreset{}), "PromptPreset");
  expect_keys_described<clients::ffmpeg::MediaProbe>(clients::ffmpeg::to_json(clients::ffmpeg::MediaProbe{}), "MediaProbe");
  expect_keys_described<clients::ffmpeg::VideoProbe>(clients::ffmpeg::to_json(clients::ffmpeg::VideoProbe{}), "VideoProbe");
  expect_keys_described<pipeline::filmstrip::Filmstrip>(pipeline::filmstrip::to_json(pipeline::filmstrip::Filmstrip{}),
                                                        "Filmstrip");
  expect_keys_described<store::video::VideoListRow>(store::video::to_json(store::video::VideoListRow{}), "VideoListRow");
  expect_keys_described<store::transcript::TranscriptListRow>(
      store::transcript::to_json(store::transcript::TranscriptListRow{}), "TranscriptListRow");
  expect_keys_described<store::transcript::TranscriptSummary>(
      store::transcript::to_json(store::transcript::TranscriptSummary{}), "TranscriptSummary");
  expect_keys_described<store::style_preset::StylePreset>(store::style_preset::to_json(store::style_preset::StylePreset{}),
                                                          "StylePreset");
  expect_keys_described<commands::update::UpdateInfo>(commands::update::to_json(commands::update::UpdateInfo{}), "UpdateInfo");
}

TEST(InterfaceContract, CommandTypesFollowTheRegistry) {
  app::Registry registry;
  start::commands::register_all(registry);
  std::map<std::string, app::WriteTypes> typed;
  for (const auto& [name, command] : registry.commands) {
    if (command.types) typed.emplace(name, command.types);
  }
  Emitter e;
  e.imported = generated_records();
  e.imported.emplace("ErrorPayload", "./types");
  std::string table =
      "\n/** The arguments and the result of each command typed by the backend; `invoke` checks both. */\n"
      "export interface CommandTypes {\n";
  for (const auto& [name, write_types] : typed) {
    std::string args, result;
    write_types(e, args, result);
    table += "  " + name + ": { args: " + args + "; result: " + result + " };\n";
  }
  expect_file("ui/src/bridge/commandTypes.ts", header("the command registry's argument and result records") +
                                                   json::typescript::import_lines(e) + blocks_of(e) + table + "}\n");
}

TEST(InterfaceContract, EventPayloadsFollowTheirRecords) {
  Emitter e;
  e.imported = {{"ErrorPayload", "./types"}};
  std::string table = "\n/** The payload of each event the backend sends; `listen` and `useEvent` check it. */\n"
                      "export interface EventTypes {\n";
  // Every optional member is set, so that each key the payload may carry is written.
  const auto event = [&]<class P>(std::string_view name, const P& sample) {
    expect_keys_described<P>(to_json(sample), name);
    table += "  \"" + std::string(name) + "\": " + type_of<P>(e) + ";\n";
  };
  event("assets://progress", clients::assets::AssetsProgress{.error = "e"});
  event(pipeline::calibrate::kProgressEvent, pipeline::calibrate::CalibrationProgress{.error = error::ErrorPayload{}});
  event(commands::pipeline::kEditorAnalysisEvent, commands::pipeline::EditorAnalysisProgress{.error = "e"});
  event("export://progress", commands::clip_export::ExportProgress{.error = "e", .quality = "hd"});
  event(pipeline::progress::kEvent, pipeline::progress::PipelineProgress{.error = "e", .notice = "n", .notice_message = "m"});
  event(commands::update::kProgressEvent, commands::update::UpdateProgress{.total_bytes = 1, .error = "e"});
  expect_file("ui/src/bridge/eventTypes.ts", header("the event payloads' record descriptions") +
                                                 json::typescript::import_lines(e) + blocks_of(e) + table + "}\n");
}
