/*
 * Checks how storage is measured, cleared and pruned by building real files of known size and
 * comparing the reported bytes and the surviving paths. Requests go through the command bridge
 * with `ok`, `call` and `failure`, or straight to the functions in `commands::storage`.
 * Directories outside the data directory serve as link targets, so that following a link shows up
 * as extra bytes or a lost file. The deletion tests also insert database rows and occupy the
 * cancel slot in `config::cancel`, which must be released before the next step can go ahead.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "command_support.hpp"
#include "commands/storage.hpp"
#include "config/artifacts.hpp"
#include "config/cancel.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::CommandTest;

// The stream is a temporary, so it is closed at the end of the statement and the full size is on
// disk before anything measures it. Binary mode keeps the size equal to `bytes`, and a file
// already there is replaced.
void write(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// A directory outside the data directory that links point at.
struct Outside : test_support::TempDir {
  Outside() : TempDir("brolvek-outside") {}
};

class Storage : public CommandTest {};

TEST_F(Storage, UsageCountsEachKindAndNeverFollowsLinks) {
  const auto& data = data_dir();
  // The fixture's data directory is not empty, since it already holds the database, so the test
  // compares growth against this first reading instead of absolute sizes.
  const json before = ok("storage_usage");
  EXPECT_EQ(before["root"], data.string());
  EXPECT_GT(before["database_bytes"].get<std::uint64_t>(), 0u);

  Outside outside;
  // At 50,000 bytes this file outweighs everything written below, which adds up to 8,153, so one
  // followed link would upset the sums plainly.
  write(outside.path() / "big.bin", 50'000);
  // Four cache folders share one figure: proxies 100, media 20, masters 3 and downloads 5 make the
  // 128 expected of `proxies_bytes`.
  write(data / "cache/proxies/v.mp4", 100);
  write(data / "cache/media/v.webm", 20);
  write(data / "cache/masters/v.mkv", 3);
  write(data / "cache/downloads/v.mp4", 5);
  write(data / "artifacts/v/jobs/j/plan.json", 400);
  write(data / "artifacts/.calibrate/fixture.mp4", 10);
  write(data / "clips/v/clip.mp4", 7'000);
  write(data / "library/songs/a.mp3", 500);
  write(data / "fonts/f.ttf", 40);
  write(data / "logos/l.png", 4);
  write(data / "cache/audio/v.wav", 10);
  write(data / "cache/filmstrips/v/0.jpg", 60);
  write(data / "stray.txt", 1);
  // Links in any location are neither counted nor followed.
  fs::create_directory_symlink(outside.path(), data / "clips/elsewhere");
  fs::create_symlink(outside.path() / "big.bin", data / "artifacts/v/big.bin");
  // A location that is itself a link out of the data directory counts nothing.
  fs::remove_all(data / "assets");
  // The link can only be made once nothing has that name, hence the removal before it.
  fs::create_directory_symlink(outside.path(), data / "assets");

  const json after = ok("storage_usage");
  // Signed numbers let a figure that shrank show as a small negative instead of wrapping round.
  const auto grew = [&](const char* key) { return after[key].get<std::int64_t>() - before[key].get<std::int64_t>(); };
  EXPECT_EQ(grew("proxies_bytes"), 128);
  EXPECT_EQ(grew("artifacts_bytes"), 410);
  EXPECT_EQ(grew("clips_bytes"), 7'000);
  // Checked as an absolute value because the folder was replaced, so the earlier reading no longer
  // describes it.
  EXPECT_EQ(after["assets_bytes"], 0);
  EXPECT_EQ(grew("library_bytes"), 500 + 40 + 4);  // media, fonts and logos, as the library page holds them
  // These 80 bytes are also held by other kinds: the 10 of `.calibrate` are within the 410 of
  // artifacts, and the 70 of audio and filmstrips are within other.
  EXPECT_EQ(grew("clearable_bytes"), 10 + 10 + 60);  // .calibrate, audio, filmstrips
  // The audio, the filmstrips and the stray file belong to no named kind.
  EXPECT_EQ(grew("other_bytes"), 10 + 60 + 1);
  // `clearable_bytes` is left out of the sum because it overlaps artifacts and other; adding it
  // would count the same files twice.
  std::uint64_t parts = 0;
  for (const char* key : {"proxies_bytes", "artifacts_bytes", "clips_bytes", "assets_bytes", "library_bytes",
                          "database_bytes", "other_bytes"}) {
    parts += after[key].get<std::uint64_t>();
  }
  EXPECT_EQ(after["total_bytes"].get<std::uint64_t>(), parts);
  const std::vector<std::string> keys = {"root", "proxies_bytes", "artifacts_bytes", "clips_bytes", "assets_bytes",
                                         "library_bytes", "database_bytes", "clearable_bytes", "other_bytes", "total_bytes"};
  std::vector<std::string> order;
  // The plain `json` type sorts its keys by name, so the order of the answer can only be checked
  // by parsing the raw body as `ordered_json`.
  const auto ordered = nlohmann::ordered_json::parse(call("storage_usage").body);
  for (const auto& [key, value] : ordered.items()) order.push_back(key);
  EXPECT_EQ(order, keys);
}

// Measures a directory the fixture did not set up, holding just the database and its write-ahead
// log: 4096 + 8 = 4104. The database accounts for the whole total, so other must come to exactly
// 0, and each folder that does not exist counts 0.
TEST_F(Storage, UsageOfAnEmptyDirectoryAndOtherNeverWraps) {
  Outside empty;
  write(empty.path() / "brolvek.db", 4096);
  write(empty.path() / "brolvek.db-wal", 8);
  const auto usage = commands::storage::measure_usage(empty.path());
  EXPECT_EQ(usage.database_bytes, 4104u);
  EXPECT_EQ(usage.total_bytes, 4104u);
  EXPECT_EQ(usage.other_bytes, 0u);
  for (const auto bytes : {usage.proxies_bytes, usage.artifacts_bytes, usage.clips_bytes, usage.assets_bytes,
                           usage.library_bytes, usage.clearable_bytes}) {
    EXPECT_EQ(bytes, 0u);
  }
  // A missing directory has size 0; it is not an error.
  EXPECT_EQ(commands::storage::dir_size(empty.path() / "missing"), 0u);
}

TEST_F(Storage, ClearCacheRemovesTheFourDirectoriesAndLinksAsLinks) {
  const auto& data = data_dir();
  // With nothing to clear the command still succeeds, with an empty list.
  EXPECT_EQ(call("clear_cache").body, R"({"freed_bytes":0,"cleared":[]})");

  // The answer names what was cleared by its own label, here `export_tmp` for `cache/export`, and
  // the folder itself goes along with its content.
  write(data / "cache/export/part.mp4", 5);
  EXPECT_EQ(call("clear_cache").body, R"({"freed_bytes":5,"cleared":["export_tmp"]})");
  EXPECT_FALSE(fs::exists(data / "cache/export"));

  Outside outside;
  write(outside.path() / "keep/frame.jpg", 900);
  write(data / "cache/filmstrips/v/0.jpg", 30);
  // The link sits inside a folder that is about to be cleared. It must be removed as a link,
  // without its target's 900 bytes being deleted or reported as freed.
  fs::create_directory_symlink(outside.path() / "keep", data / "cache/filmstrips/linked");
  write(data / "cache/audio/v.wav", 40);
  write(data / "artifacts/.calibrate/fixture.mp4", 2);
  write(data / "cache/proxies/v.mp4", 6);

  // A key in the cancel slot stands for a running operation. While it is held the command is
  // refused before it removes anything, which the surviving audio file shows.
  config::cancel::begin("job-1");
  EXPECT_EQ(failure("clear_cache"), test_support::expected_message(error::busy(i18n::msg("error.busy.somethingRunning"))));
  config::cancel::clear_if_current("job-1");
  EXPECT_TRUE(fs::exists(data / "cache/audio/v.wav"));

  // 30 + 40 + 2 = 72, without the 900 bytes behind the link or the 6 of the proxy. The export
  // folder went earlier, so it is not listed again.
  EXPECT_EQ(call("clear_cache").body, R"({"freed_bytes":72,"cleared":["filmstrips","audio","calibrate_tmp"]})");
  for (const char* gone : {"cache/filmstrips", "cache/audio", "artifacts/.calibrate"}) EXPECT_FALSE(fs::exists(data / gone)) << gone;
  EXPECT_TRUE(fs::exists(outside.path() / "keep/frame.jpg"));
  EXPECT_TRUE(fs::exists(data / "cache/proxies/v.mp4"));
  // Only `.calibrate` is cleared below artifacts; the parent folder stays.
  EXPECT_TRUE(fs::exists(data / "artifacts"));
}

TEST_F(Storage, RemovalStaysInsideTheDataDirectory) {
  Outside outside;
  const auto& data = data_dir();
  write(outside.path() / "victim/file", 1);
  fs::create_directories(data / "cache");
  fs::create_directory_symlink(outside.path(), data / "cache/linked");
  // Named below the data directory, but a link takes it out.
  commands::storage::remove_dir_if_exists(data, data / "cache/linked/victim");
  // This path begins with the data directory as written, but its two `..` steps lead to the parent
  // of that directory. Comparing the spelling alone would let it through.
  commands::storage::remove_dir_if_exists(data, data / "cache/../../escape");
  // The data directory itself is refused as well; the database file checked below would be gone
  // otherwise.
  commands::storage::remove_dir_if_exists(data, data);
  EXPECT_TRUE(fs::exists(outside.path() / "victim/file"));
  EXPECT_TRUE(fs::exists(data / "brolvek.db"));
  write(outside.path() / "v1.wav", 1);
  // The prefix matches `v1.wav` in the link's target, so the file survives only because the folder
  // lies outside.
  commands::storage::remove_prefixed_files(data, data / "cache/linked", "v1");
  EXPECT_TRUE(fs::exists(outside.path() / "v1.wav"));
}

class VideoDeletion : public CommandTest {
 protected:
  const std::string id = "6f1c1e3e-0000-4000-8000-000000000001";

  // Gives a video one row in each of five tables, parents before the rows that refer to them. Job
  // and clip ids are built from the video id, so tests can derive run keys such as
  // `export:clip-<id>`. The job row says `running`, yet deletion succeeds once the slot is free:
  // the refusal depends on the cancel slot, not on this status.
  void add_video(const std::string& video) {
    exec("INSERT INTO video (id, title, source_type, source_path) VALUES ('" + video + "', 'V', 'file', '/v.mp4');"
         "INSERT INTO job (id, video_id, kind, pipeline_config, status) VALUES ('job-" + video + "', '" + video +
         "', 'get-clips', '{}', 'running');"
         "INSERT INTO clip (id, video_id, job_id, title, description) VALUES ('clip-" + video + "', '" + video +
         "', 'job-" + video + "', 'C', '');"
         "INSERT INTO clip_draft (clip_id, draft) VALUES ('clip-" + video + "', '{}');"
         "INSERT INTO transcript (video_id, language, duration_ms, segment_count, word_count, preview) VALUES ('" + video +
         "', 'en', 1, 1, 1, '');");
  }
};

TEST_F(VideoDeletion, CascadesRowsAndRemovesOnlyTheVideosFiles) {
  const auto& data = data_dir();
  const std::string other = "6f1c1e3e-0000-4000-8000-000000000002";
  add_video(id);
  add_video(other);
  write(config::artifacts::root() / id / "jobs/j/plan.json", 3);
  write(data / "clips" / id / "a.mp4", 3);
  write(data / "cache/filmstrips" / id / "0.jpg", 3);
  // These files have the video id followed directly by a dot, with one or more extensions after
  // it.
  const std::vector<std::string> removed = {"cache/audio/" + id + ".wav", "cache/audio/" + id + ".audio.wav",
                                            "cache/proxies/" + id + ".mp4", "cache/media/" + id + ".webm",
                                            "cache/masters/" + id + ".mkv", "cache/downloads/" + id + ".mp4"};
  // Near misses that must stay: the bare id, the id with another letter before the dot, and files
  // of the other video. A match on the id without the dot would take the first two.
  const std::vector<std::string> kept = {"cache/audio/" + id, "cache/audio/" + id + "x.wav",
                                         "cache/audio/" + other + ".wav", "clips/" + other + "/a.mp4"};
  for (const auto& f : removed) write(data / f, 1);
  for (const auto& f : kept) write(data / f, 1);

  // Refused while any run works on the video; a run on another video holds nothing.
  const auto busy = test_support::expected_message(error::invalid_input(i18n::msg("error.busy.videoProcessing")));
  // Each key ties a run to the video in a different way: by the id of its job, by the video id
  // itself, and by the id of one of its clips. The slot holds one operation, so each key is
  // cleared before the next begins.
  for (const std::string key : {"job-" + id, "editor-analysis:" + id, "export:clip-" + id}) {
    ASSERT_TRUE(config::cancel::begin(key));
    EXPECT_EQ(failure("delete_video", {{"videoId", id}}), busy) << key;
    config::cancel::clear_if_current(key);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM video"), 2);
  EXPECT_TRUE(fs::exists(data / "clips" / id));

  ASSERT_TRUE(config::cancel::begin("export:clip-" + other));
  EXPECT_EQ(call("delete_video", {{"videoId", id}}).body, "null");
  config::cancel::clear_if_current("export:clip-" + other);

  // Each table held two rows, one per video. One left means that the deleted video's row went and
  // the other's stayed.
  for (const char* table : {"video", "job", "clip", "clip_draft", "transcript"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
  }
  EXPECT_FALSE(fs::exists(config::artifacts::root() / id));
  EXPECT_FALSE(fs::exists(data / "clips" / id));
  EXPECT_FALSE(fs::exists(data / "cache/filmstrips" / id));
  for (const auto& f : removed) EXPECT_FALSE(fs::exists(data / f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(data / f)) << f;
  // A second deletion finds no row and says so, instead of succeeding quietly.
  EXPECT_EQ(failure("delete_video", {{"videoId", id}}),
            test_support::expected_message(error::not_found("Video not found: " + id)));
}

TEST_F(VideoDeletion, LeavesFilesThatLinksTakeOutOfTheDataDirectory) {
  Outside outside;
  const auto& data = data_dir();
  add_video(id);
  write(outside.path() / id / "keep.mp4", 1);
  write(outside.path() / (id + ".wav"), 1);
  // With `clips` and `cache/audio` both linked to the outside, the paths built for this video
  // reach `keep.mp4` and the WAV there. The command still succeeds and removes the row, but leaves
  // those files alone.
  fs::create_directory_symlink(outside.path(), data / "clips");
  fs::create_directories(data / "cache");
  fs::create_directory_symlink(outside.path(), data / "cache/audio");
  EXPECT_EQ(call("delete_video", {{"videoId", id}}).body, "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM video"), 0);
  EXPECT_TRUE(fs::exists(outside.path() / id / "keep.mp4"));
  EXPECT_TRUE(fs::exists(outside.path() / (id + ".wav")));
}

TEST_F(VideoDeletion, WhatARunLeavesForADeletedVideoGoesWhenItEndsOrAtTheNextStart) {
  const auto& data = data_dir();
  // This id never gets a row, which stands for a video deleted while its run was still working.
  const std::string gone = "6f1c1e3e-0000-4000-8000-000000000003";
  add_video(id);
  for (const auto& video : {id, gone}) write(config::artifacts::root() / video / "shots.json", 2);
  write(data / "cache/masters" / (gone + ".mp4"), 2);
  write(config::artifacts::root() / ".calibrate/trial.mp4", 2);

  // A run that ends on a video still there keeps its output.
  commands::storage::drop_if_video_gone(data, db(), id);
  EXPECT_TRUE(fs::exists(config::artifacts::root() / id / "shots.json"));
  // One whose video was deleted meanwhile drops it.
  commands::storage::drop_if_video_gone(data, db(), gone);
  EXPECT_FALSE(fs::exists(config::artifacts::root() / gone));
  EXPECT_FALSE(fs::exists(data / "cache/masters" / (gone + ".mp4")));

  // Start-up sweeps the folders no row names, and only those.
  write(config::artifacts::root() / gone / "faces.json", 2);
  // Returns the number of folders removed. Only the one for `gone` qualifies: `id` has a row, and
  // `.calibrate` is kept although no row names it. The second sweep below finds nothing and
  // returns 0.
  EXPECT_EQ(commands::storage::remove_orphaned_artifacts(data, db()), 1u);
  EXPECT_FALSE(fs::exists(config::artifacts::root() / gone));
  EXPECT_TRUE(fs::exists(config::artifacts::root() / id / "shots.json"));
  EXPECT_TRUE(fs::exists(config::artifacts::root() / ".calibrate/trial.mp4"));
  EXPECT_EQ(commands::storage::remove_orphaned_artifacts(data, db()), 0u);
}

}  // namespace
