#include <gtest/gtest.h>

#include <fstream>

#include "command_support.hpp"

namespace {

using nlohmann::json;
using test_support::CommandTest;
using test_support::expected_message;

class AssetCommands : public CommandTest {
 protected:
  std::filesystem::path library_file(const std::string& name) {
    const auto path = data_dir() / "library" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path;
  }
};

TEST_F(AssetCommands, TagsByUseThenByText) {
  struct Case {
    std::string first_tags, second_tags;
    json expected;
  };
  const Case cases[] = {
      {R"(["beta","alpha"])", R"(["beta"])", {"beta", "alpha"}},
      {R"(["beta"])", R"(["alpha"])", {"alpha", "beta"}},
      {R"(["Beta","beta ","beta"])", R"([])", {"Beta", "beta", "beta "}},  // compared exactly
  };
  for (const auto& c : cases) {
    exec("DELETE FROM asset");
    exec("INSERT INTO asset (id, kind, name, path, tags) VALUES ('a1', 'song', 'A', '/x/a.mp3', '" + c.first_tags +
         "'), ('a2', 'song', 'B', '/x/b.mp3', '" + c.second_tags + "'), ('a3', 'image', 'C', '/x/c.png', '[\"zeta\"]')");
    EXPECT_EQ(ok("asset_tags", {{"kind", "song"}}), c.expected) << c.first_tags << c.second_tags;
  }
  EXPECT_EQ(ok("asset_tags", {{"kind", "image"}}), json({"zeta"}));
  EXPECT_EQ(call("asset_tags", {{"kind", "Song"}}).status, 400);
}

TEST_F(AssetCommands, ListUpdateAndDelete) {
  const auto inside = library_file("song.mp3");
  exec("INSERT INTO asset (id, kind, name, path, created_at) VALUES ('old', 'song', 'Old', '" + inside.string() +
       "', '2024-01-01'), ('new', 'song', 'New', '/elsewhere/new.mp3', '2024-02-01')");
  const auto listed = ok("list_assets", {{"kind", "song"}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "new");
  EXPECT_EQ(ok("list_assets", {{"kind", "footage"}}), json::array());

  const auto updated =
      ok("update_asset", {{"id", "old"}, {"name", " Intro "}, {"description", ""}, {"tags", {"calm", " Calm"}}});
  EXPECT_EQ(updated["name"], " Intro ");  // kept exactly as given
  EXPECT_EQ(updated["tags"], json({"calm", " Calm"}));
  for (const auto* id : {"ghost", "builtin:songs/none.mp3"}) {
    EXPECT_EQ(failure("update_asset", {{"id", id}, {"name", "n"}, {"description", "d"}, {"tags", json::array()}}),
              expected_message(error::not_found(std::string("Asset not found: ") + id)));
  }

  // A file outside the library is never removed, nor its row.
  EXPECT_EQ(failure("delete_asset", {{"id", "new"}}), expected_message(error::internal("path outside library directory")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset WHERE id = 'new'"), 1);
  EXPECT_EQ(ok("delete_asset", {{"id", "old"}}), nullptr);
  EXPECT_FALSE(std::filesystem::exists(inside));
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset WHERE id = 'old'"), 0);
  EXPECT_EQ(failure("delete_asset", {{"id", "old"}}), expected_message(error::not_found("Asset not found: old")));
}

class TranscriptCommands : public CommandTest {};

TEST_F(TranscriptCommands, TitleFilterMatchesWildcardsLiterally) {
  exec(R"sql(
    INSERT INTO video (id, title, source_type, source_path, created_at) VALUES
      ('a', 'Up 50% today', 'file', '/a', '2024-01-01'),
      ('b', 'Up 500 today', 'file', '/b', '2024-01-02'),
      ('c', 'snake_case talk', 'file', '/c', '2024-01-03'),
      ('d', 'snakeXcase TALK', 'file', '/d', '2024-01-04'),
      ('e', 'No transcript', 'file', '/e', '2024-01-05');
    INSERT INTO transcript (video_id, language, duration_ms, segment_count, word_count, preview) VALUES
      ('a', 'en', 1000, 1, 3, 'up fifty'), ('b', 'en', 1000, 1, 3, ''), ('d', 'en', 5, 1, 1, '');
    INSERT INTO job (id, video_id, kind, status, created_at) VALUES ('t', 'c', 'transcribe', 'running', '2024-01-03');
  )sql");
  struct Case {
    json query;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {nullptr, {"d", "c", "b", "a"}},
      {"   ", {"d", "c", "b", "a"}},
      {"50%", {"a"}},
      {"_", {"c"}},
      {" talk ", {"d", "c"}},  // trimmed; ASCII case ignored
      {"\\", {}},
  };
  for (const auto& c : cases) {
    json args = {{"offset", 0}, {"limit", 50}};
    if (!c.query.is_null()) args["query"] = c.query;
    const auto rows = ok("list_transcripts", args);
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row["video"]["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
    EXPECT_EQ(ok("count_transcripts", c.query.is_null() ? json::object() : json{{"query", c.query}}), c.ids.size());
  }
  const auto c_row = ok("list_transcripts", {{"offset", 1}, {"limit", 1}})[0];
  EXPECT_EQ(c_row["origin"], "transcribe");
  EXPECT_EQ(c_row["status"], "running");
  EXPECT_EQ(c_row["job_id"], "t");
  EXPECT_EQ(c_row["transcript"], nullptr);
  EXPECT_EQ(ok("list_transcripts", {{"offset", 9}, {"limit", 5}}), json::array());
  EXPECT_EQ(call("list_transcripts", {{"offset", 0}, {"limit", -5}}).status, 400);
}

TEST_F(TranscriptCommands, ArtifactsAreReadOrAbsentAndIdsStayInTheTree) {
  const auto artifacts = data_dir() / "artifacts";
  std::filesystem::create_directories(artifacts / "v1");
  const json transcript = json::parse(R"({"language":"en","segments":[{"start_ms":0,"end_ms":900,"text":"Hi","words":[]}]})");
  const json peaks = json::parse(R"({"video_id":"v1","sample_rate":16000,"hop_ms":10,"frame_count":3,"duration_ms":30,"silence_spans":[]})");
  std::ofstream(artifacts / "v1" / "transcript.json") << transcript.dump();
  std::ofstream(artifacts / "v1" / "peaks.json") << peaks.dump();
  std::filesystem::create_directories(artifacts / "bad");
  std::ofstream(artifacts / "bad" / "transcript.json") << "{\"segments\":";
  std::ofstream(artifacts / "bad" / "peaks.json") << "[1,2]";
  // A file a crafted id would reach if ids were joined blindly.
  std::ofstream(data_dir() / "transcript.json") << transcript.dump();

  EXPECT_EQ(ok("get_transcript", {{"videoId", "v1"}}), transcript);
  EXPECT_EQ(ok("get_peaks", {{"videoId", "v1"}}), peaks);
  for (const auto* command : {"get_transcript", "get_peaks"}) {
    EXPECT_EQ(ok(command, {{"videoId", "v2"}}), nullptr) << command;
    const auto bad = call(command, {{"videoId", "bad"}});
    EXPECT_EQ(bad.status, 400) << command;
    EXPECT_TRUE(bad.value.is_object()) << command;
    // An id that is not one plain name names no artifact.
    for (const auto* id : {"", ".", "..", "../artifacts/v1", "v1/..", "/etc", "c:x", "a\\b"}) {
      EXPECT_EQ(ok(command, {{"videoId", id}}), nullptr) << command << " " << id;
    }
  }
}

}  // namespace
