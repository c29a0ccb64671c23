// Copies of rendered clips through the bridge.
#include <gtest/gtest.h>

#include <fstream>

#include "command_support.hpp"
#include "app/runtime.hpp"
#include "support/temp_db.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ClipDownloads : public test_support::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    exec("INSERT INTO video (id, title, source_type, source_path) VALUES ('v', 'V', 'file', '/v.mp4')");
    exec(std::string("INSERT INTO job (id, video_id, kind, pipeline_config, status) VALUES ('j', 'v', 'get-clips', '") +
         test_support::kPipelineConfigJson + "', 'completed')");
  }
  void add_clip(const std::string& id, const std::string& title, const std::optional<fs::path>& output) {
    std::string path = output ? "'" + output->string() + "'" : "NULL";
    exec("INSERT INTO clip (id, video_id, job_id, title, description, output_path) VALUES ('" + id + "', 'v', 'j', '" +
         title + "', 'd', " + path + ")");
  }
  fs::path rendered(const std::string& name) {
    auto file = data_dir() / "clips" / "v" / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "rendered " << name;
    return file;
  }
  test_support::TempDir out;
};

TEST_F(ClipDownloads, OneClipIsCopiedWhereTheUserSaid) {
  add_clip("c1", "Hook: the start", rendered("c1.mp4"));
  add_clip("c2", "Not yet", std::nullopt);
  auto dest = out.path() / "new" / "folder" / "mine.mp4";
  std::ofstream(out.path() / "placeholder") << "x";
  EXPECT_EQ(ok("download_clip", {{"clipId", "c1"}, {"destPath", dest.string()}}), dest.string());
  EXPECT_EQ(fs::file_size(dest), fs::file_size(data_dir() / "clips" / "v" / "c1.mp4"));
  EXPECT_EQ(failure("download_clip", {{"clipId", "c2"}, {"destPath", dest.string()}}),
            "This clip has no rendered video file to download.");
  EXPECT_EQ(failure("download_clip", {{"clipId", "nope"}, {"destPath", dest.string()}}),
            test_support::expected_message(error::not_found("Clip not found: nope")));
}

// The copy's work file is named after the target; a file of the user's that
// already has that name is left as it is, by one copy and by a batch.
TEST_F(ClipDownloads, AFileOfTheUsersNamedLikeTheWorkFileIsLeftAlone) {
  add_clip("c1", "Hook", rendered("c1.mp4"));
  const auto folder = out.path() / "mine";
  fs::create_directories(folder);
  std::ofstream(folder / "Hook.part.mp4") << "the user's own";
  std::ofstream(folder / "one.part.mp4") << "the user's own";
  EXPECT_EQ(ok("download_clip", {{"clipId", "c1"}, {"destPath", (folder / "one.mp4").string()}}),
            (folder / "one.mp4").string());
  EXPECT_EQ(ok("download_clips", {{"clipIds", {"c1"}}, {"destDir", folder.string()}}),
            json({{"saved", {(folder / "Hook.mp4").string()}}, {"skipped", 0}}));
  for (const auto* name : {"one.mp4", "Hook.mp4"}) {
    std::ifstream in(folder / name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "rendered c1.mp4") << name;
  }
  for (const auto* name : {"one.part.mp4", "Hook.part.mp4"}) {
    std::ifstream in(folder / name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's own") << name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 4);
}

TEST_F(ClipDownloads, BatchesSkipUnrenderedClipsAndFailWholeOnAnUnknownId) {
  add_clip("c1", "Same: title?", rendered("c1.mp4"));
  add_clip("c2", "Same  title", rendered("c2.mp4"));
  add_clip("c3", "Deleted", data_dir() / "clips" / "v" / "gone.mp4");
  auto folder = out.path() / "batch";
  EXPECT_EQ(failure("download_clips", {{"clipIds", {"c1", "nope"}}, {"destDir", folder.string()}}),
            test_support::expected_message(error::not_found("Clip not found: nope")));
  EXPECT_FALSE(fs::exists(folder));
  auto result = ok("download_clips", {{"clipIds", {"c1", "c3", "c2"}}, {"destDir", folder.string()}});
  EXPECT_EQ(result, json({{"saved", {(folder / "Same title.mp4").string(), (folder / "Same title (2).mp4").string()}},
                          {"skipped", 1}}));
}

TEST_F(ClipDownloads, AFailedCopyIsAFileErrorWithTheSystemsReason) {
  add_clip("c1", "Hook", rendered("c1.mp4"));
  auto not_a_folder = out.path() / "taken";
  std::ofstream(not_a_folder) << "a file where a folder should be";
  std::error_code reason;
  fs::create_directories(not_a_folder, reason);
  ASSERT_TRUE(reason);
  const auto file_error = test_support::expected_message(error::io_errno(reason.value()));
  EXPECT_EQ(failure("download_clips", {{"clipIds", {"c1"}}, {"destDir", not_a_folder.string()}}), file_error);
  EXPECT_EQ(failure("download_clip", {{"clipId", "c1"}, {"destPath", (not_a_folder / "mine.mp4").string()}}),
            file_error);
}

TEST_F(ClipDownloads, ACopyTaskThatCannotRunIsAFileErrorNotAnInternalOne) {
  add_clip("c1", "Hook", rendered("c1.mp4"));
  app::runtime::stop(app.runtime.blocking);  // the pool takes no more work, as at shutdown
  const auto task_error = test_support::expected_message(
      error::io(error::IoFailure{0, "download task failed: the runtime is shutting down"}));
  ASSERT_NE(task_error,
            test_support::expected_message(error::internal("download task failed: the runtime is shutting down")));
  EXPECT_EQ(failure("download_clip", {{"clipId", "c1"}, {"destPath", (out.path() / "c.mp4").string()}}), task_error);
  EXPECT_EQ(failure("download_clips", {{"clipIds", {"c1"}}, {"destDir", out.path().string()}}), task_error);
  EXPECT_FALSE(fs::exists(out.path() / "c.mp4"));
}

}  // namespace
