// Get Clips end to end with the built-in model: the real executable installs
// the llama-server it carries into its assets on first use and runs the
// detect, edit and score stages on one server with a tiny random model in
// place of the built-in one. The model's answers follow their schemas but
// their content is noise, so the run either makes clips or fails with the
// message a bad answer gives; it never hangs, and no server outlives it.
#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "i18n/i18n.hpp"
#include "road/road_support.hpp"
#include "support/test_llm.hpp"

namespace {

using namespace road;

constexpr int kSecs = 70;

json local_model_config() {
  return {{"range", {0, kSecs}},
          {"detection", {{"genre", "talk"}, {"clip_length", {5, 40}}, {"prompt", ""}}},
          {"captions", {{"enabled", true}}},
          {"layout", {{"ratio", "9:16"}, {"mode", "face"}, {"quality", "hd"}}},
          {"editing_style", {{"enabled", true}}},
          {"model", {{"provider", "local"}, {"model", "qwen3.5-9b"}}}};
}

}  // namespace

TEST(LocalModelRoad, GetClipsRunsToItsEndOnTheRandomModel) {
  const auto source = talk_video(kSecs);
  test_llm::one_server_thread();
  Model unused_cloud;
  RoadApp app("local-model", unused_cloud);
  app.start();
  const auto models = app.data_dir() / "assets" / "models";
  fs::create_directories(models);
  fs::create_symlink(test_llm::random_model(), models / "Qwen3.5-9B-UD-Q4_K_XL.gguf");

  const auto id = app.create_job(source, local_model_config());
  ASSERT_FALSE(id.empty());
  app.call("start_pipeline", {{"jobId", id}});
  const auto row = app.wait_ended(id, 600s);
  ASSERT_TRUE(row.is_object()) << app.log();
  const auto status = row.value("status", "");
  ASSERT_TRUE(status == "completed" || status == "failed") << row.dump() << "\n" << app.log();
  const auto& error_message = row["error_message"];
  const auto error = error_message.is_object() ? error_message.value("message", "") : "";
  std::cout << "local model road: " << status << " " << error << std::endl;

  // The server was installed from the executable and started once for the job.
  EXPECT_TRUE(fs::exists(app.data_dir() / "assets" / "bin" / "llama-server"));
  EXPECT_TRUE(fs::exists(app.data_dir() / "assets" / "llama-libs" / "libllama.so.0"));
  const auto timings = app.call("get_stage_timings", {{"jobId", id}});
  std::vector<std::string> reached;
  for (const auto& t : timings) reached.push_back(t["stage"].get<std::string>());
  EXPECT_NE(std::ranges::find(reached, "detect"), reached.end()) << timings.dump();

  if (status == "completed") {
    // Every clip the noise gave is a rendered file.
    const auto details = app.call("get_video_details", {{"videoId", row["video_id"]}});
    for (const auto& job : details.value("jobs", json::array())) {
      if (job["job"]["id"] != id) continue;
      std::cout << "local model road: " << job["clips"].size() << " clip(s)" << std::endl;
      for (const auto& clip : job["clips"]) {
        ASSERT_TRUE(clip["output_path"].is_string()) << clip.dump();
        EXPECT_GT(probe(clip["output_path"].get<std::string>()).secs, 1.0) << clip.dump();
      }
    }
  } else {
    // A failure is one the noise can cause, a cut answer or one that does not
    // read as clips, edits or scores, in the application's own words; never
    // the server's crash or a start-up failure.
    const std::set<std::string> noisy_answer = {
        i18n::translate(i18n::msg("error.openai.truncated"), i18n::Locale::En),
        i18n::translate(i18n::msg("error.llm.contextOverflow"), i18n::Locale::En),
        i18n::translate(i18n::msg("error.stage.detect"), i18n::Locale::En),
        i18n::translate(i18n::msg("error.stage.edit"), i18n::Locale::En),
        i18n::translate(i18n::msg("error.stage.score"), i18n::Locale::En)};
    EXPECT_TRUE(noisy_answer.contains(error)) << row.dump() << "\n" << app.log();
    EXPECT_EQ(app.log().find("llama-server exited"), std::string::npos) << app.log();
  }
  EXPECT_TRUE(app.no_children_within(10s));
}
