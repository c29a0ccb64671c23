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
//   BROLVEK_WRITE_INTERFACE_TYPES=1 ctest -R InterfaceContract   # writes the files
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "domain/pipeline_config.hpp"
#include "json/record.hpp"
#include "lib/capabilities.hpp"
#include "lib/commands.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/plan/model.hpp"
#include "store/asset.hpp"
#include "store/clip.hpp"
#include "store/video.hpp"
#include "support/build_paths.hpp"

namespace {

namespace rec = json::record;

constexpr std::string_view kWriteSwitch = "BROLVEK_WRITE_INTERFACE_TYPES";

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Compares the committed file with what the backend says, or writes it when asked.
void expect_file(const std::string& relative, const std::string& expected) {
  const std::string path = std::string(BROLVEK_SOURCE_DIR) + "/" + relative;
  if (const char* write = std::getenv(kWriteSwitch.data()); write && std::string_view(write) == "1") {
    std::ofstream(path, std::ios::trunc) << expected;
  }
  EXPECT_EQ(read_text(path), expected) << relative << " does not follow the backend; write it again with "
                                       << kWriteSwitch << "=1 ctest -R InterfaceContract";
}

std::string header(std::string_view source) {
  return "// Written from " + std::string(source) +
         " by tests/lib/interface_contract_test.cpp; do not edit.\n"
         "// BROLVEK_WRITE_INTERFACE_TYPES=1 ctest -R InterfaceContract writes it again.\n";
}

// ---- TypeScript from record descriptions

template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
template <class T> struct is_map<std::map<std::string, T>> : std::true_type {};
template <class T> struct is_array : std::false_type {};
template <class T, std::size_t N> struct is_array<std::array<T, N>> : std::true_type {};

template <class D> struct DescKind;
template <class T, class... M> struct DescKind<rec::RecordDesc<T, M...>> { static constexpr bool record = true; };
template <class E, std::size_t N> struct DescKind<rec::EnumDesc<E, N>> { static constexpr bool record = false; };

struct Emitter {
  std::set<std::string> imported;   // records the interface types itself (the styles)
  std::set<std::string> emitted;
  std::vector<std::string> blocks;  // in first-use order, dependencies first
};

template <class T>
std::string ts_type(Emitter& e);

template <class T>
std::string list_of(Emitter& e) {
  const auto item = ts_type<T>(e);
  return item.find(' ') == std::string::npos ? item + "[]" : "(" + item + ")[]";
}

template <class T>
std::string described(Emitter& e) {
  static constexpr auto d = rec::Describe<T>::get();
  const std::string name(d.name);
  if (e.imported.contains(name) || e.emitted.contains(name)) return name;
  e.emitted.insert(name);
  if constexpr (DescKind<std::decay_t<decltype(d)>>::record) {
    std::string body = "export interface " + name + " {\n";
    std::apply([&](const auto&... m) { ((body += "  " + std::string(m.key) + ": " +
                                          ts_type<typename std::decay_t<decltype(m)>::Type>(e) + ";\n"), ...); },
               d.members);
    e.blocks.push_back(body + "}\n");
  } else {
    std::string body = "export type " + name + " =";
    for (std::size_t i = 0; i < d.names.size(); ++i) body += std::string(i ? " |" : "") + " \"" + std::string(d.names[i].text) + "\"";
    e.blocks.push_back(body + ";\n");
  }
  return name;
}

template <class T>
std::string ts_type(Emitter& e) {
  if constexpr (std::is_same_v<T, bool>) return "boolean";
  else if constexpr (std::is_arithmetic_v<T>) return "number";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (rec::is_optional<T>::value) return ts_type<typename T::value_type>(e) + " | null";
  else if constexpr (is_vector<T>::value || is_array<T>::value) return list_of<typename T::value_type>(e);
  else if constexpr (is_map<T>::value) return "Record<string, " + ts_type<typename T::mapped_type>(e) + ">";
  else if constexpr (rec::Described<T>) return described<T>(e);
  // Written as "hd" or "full_hd"; any other text reads as "hd".
  else if constexpr (std::is_same_v<T, domain::pipeline_config::RenderQuality>) return "string";
  else if constexpr (std::is_same_v<T, nlohmann::json>) return "unknown";
  else static_assert(sizeof(T) == 0, "a member type the interface file cannot name");
}

}  // namespace

TEST(InterfaceContract, CommandNamesFollowTheRegistry) {
  lib::Registry registry;
  lib::commands::register_all(registry);
  std::set<std::string> names;
  for (const auto& [name, command] : registry.commands) names.insert(name);
  for (const auto& key : lib::capabilities::granted_keys()) names.insert(key);
  std::string text = header("the command registry and the granted shell commands") +
                     "\n/** Every command the bridge's `invoke` may name. */\nexport type CommandName =\n";
  for (const auto& name : names) text += "  | \"" + name + "\"\n";
  text.back() = ';';
  text += "\n";
  expect_file("ui/src/bridge/commandNames.ts", text);
}

TEST(InterfaceContract, PlanTypesFollowTheRecords) {
  Emitter e;
  e.imported = {"TextStyle", "CaptionStyle"};
  ts_type<pipeline::plan::RenderPlan>(e);
  std::string text = header("the render plan's record descriptions (src/pipeline/plan)") +
                     "import type { CaptionStyle, TextStyle } from \"../styles/records\";\n";
  for (const auto& block : e.blocks) text += "\n" + block;
  expect_file("ui/src/export/planTypes.ts", text);
}

TEST(InterfaceContract, PipelineConfigFollowsItsRecord) {
  Emitter e;
  e.imported = {"CaptionStyle"};
  ts_type<domain::pipeline_config::PipelineConfig>(e);
  std::string text = header("the Get Clips configuration's record descriptions (src/domain/pipeline_config.hpp)") +
                     "import type { CaptionStyle } from \"../styles/records\";\n";
  for (const auto& block : e.blocks) text += "\n" + block;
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
void expect_record_file(const nlohmann::ordered_json& json_form, std::string_view source, const std::string& relative) {
  std::vector<std::string> written, described;
  for (const auto& item : json_form.items()) written.push_back(item.key());
  std::apply([&](const auto&... m) { (described.emplace_back(m.key), ...); }, rec::Describe<T>::get().members);
  EXPECT_EQ(written, described) << relative;

  Emitter e;
  ts_type<T>(e);
  std::string text = header(source);
  for (const auto& block : e.blocks) text += "\n" + block;
  expect_file(relative, text);
}

TEST(InterfaceContract, AssetVideoAndClipFollowTheirRecords) {
  expect_record_file<store::asset::Asset>(store::asset::to_json(store::asset::Asset{}),
                                          "the library item's record description (src/store/asset.hpp)",
                                          "ui/src/library/assetTypes.ts");
  expect_record_file<store::video::Video>(store::video::to_json(store::video::Video{}),
                                          "the video's record description (src/store/video.hpp)",
                                          "ui/src/videos/videoTypes.ts");
  expect_record_file<store::clip::Clip>(store::clip::to_json(store::clip::Clip{}),
                                        "the clip's record description (src/store/clip.hpp)",
                                        "ui/src/videos/clipTypes.ts");
}
