/*
 * Checks how clips and their editing drafts are stored, listed and read back, both through the
 * store and from rows planted by SQL. Replacing a job's clips is one all-or-nothing step, and the
 * list that follows is ordered by score and then id. Damage is handled by column: unreadable
 * segments, edits and plans read as none, while bad plain columns and bad drafts are errors. The
 * fixtures build on each other, from a video with two jobs up to a clip that drafts can hang on,
 * because the tables refer to their parents.
 */
#include "store/clip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "store/clip_draft.hpp"
#include "support/temp_db.hpp"

namespace {

using store::clip::Clip;
using store::clip::TimeRange;
using Json = nlohmann::ordered_json;

// Fills edit with values that differ from the defaults, so a field lost on the way to the database
// and back shows up. Ids and job are left to replace_for_job.
Clip make_clip(const std::string& title, float score, std::vector<TimeRange> segments = {{1000, 2000}}) {
  Clip c;
  c.title = title;
  c.description = title + " description";
  c.score = score;
  c.segments = std::move(segments);
  c.edit.color_effect = "vivid";
  c.edit.broll = {{"asset-1", 1500, 2500}};
  c.edit.emphasis_ms = {1200};
  return c;
}

class Clips : public test_support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    exec("INSERT INTO video (id, title, source_type, source_path) VALUES ('v', 'V', 'file', '/v.mp4');"
         "INSERT INTO job (id, video_id, pipeline_config) VALUES ('j', 'v', '{}');"
         "INSERT INTO job (id, video_id, pipeline_config) VALUES ('other', 'v', '{}');");
  }
  std::vector<Clip> list(const std::string& job = "j") {
    auto clips = store::clip::list_for_job(db(), job);
    // The message is taken from error() only when there is no value. A failed read then returns an
    // empty list, so the caller's size check fails too.
    EXPECT_TRUE(clips.has_value()) << (clips ? "" : clips.error().db.message);
    return clips.value_or(std::vector<Clip>{});
  }
  // Bypasses the store's writer to plant rows it would not write. The score is spliced in
  // unquoted, so a caller wanting text passes its own quotes, while segments and edit are quoted
  // here and must hold no apostrophe.
  void insert_raw(const std::string& id, const std::string& score, const std::string& segments,
                  const std::string& edit) {
    exec("INSERT INTO clip (id, video_id, job_id, title, description, score, segments, edit) VALUES ('" + id +
         "', 'v', 'j', 't', 'd', " + score + ", '" + segments + "', '" + edit + "')");
  }
};

TEST_F(Clips, ReplaceStoresFreshIdsAndListsByScoreThenId) {
  // The highest score sits in the other job, so a list that mixed the jobs would show it first.
  ASSERT_TRUE(store::clip::replace_for_job(db(), "v", "other", {make_clip("elsewhere", 0.99f)}).has_value());
  ASSERT_TRUE(store::clip::replace_for_job(db(), "v", "j",
                                           {make_clip("low", 0.2f), make_clip("tie-a", 0.8f), make_clip("tie-b", 0.8f)})
                  .has_value());
  auto clips = list();
  ASSERT_EQ(clips.size(), 3u);
  EXPECT_EQ(clips[2].title, "low");
  EXPECT_LT(clips[0].id, clips[1].id);  // equal scores in ascending id order
  EXPECT_EQ(clips[0].status, "detected");
  EXPECT_EQ(clips[0].edit, make_clip("x", 0).edit);
  EXPECT_FALSE(clips[0].quality.has_value());
  EXPECT_EQ(store::clip::count_for_job(db(), "j").value(), 3u);
  EXPECT_TRUE(store::clip::exists_for_job(db(), "j").value());
  EXPECT_FALSE(store::clip::exists_for_job(db(), "none").value());

  // Replacing again makes new ids and takes the old drafts with the old clips.
  ASSERT_TRUE(store::clip_draft::save(db(), clips[0].id, Json::object()).has_value());
  ASSERT_TRUE(store::clip::replace_for_job(db(), "v", "j", {make_clip("low", 0.2f), make_clip("a", 0.8f),
                                                            make_clip("b", 0.8f)})
                  .has_value());
  auto again = list();
  ASSERT_EQ(again.size(), 3u);
  for (const auto& c : again) EXPECT_NE(c.id, clips[0].id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clip_draft"), 0);
  // An empty replacement clears the job, and the other job keeps its clip.
  ASSERT_TRUE(store::clip::replace_for_job(db(), "v", "j", {}).has_value());
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(list("other").size(), 1u);
}

TEST_F(Clips, AReplaceThatFailsPartWayKeepsTheFormerClips) {
  ASSERT_TRUE(store::clip::replace_for_job(db(), "v", "j", {make_clip("kept", 0.5f)}).has_value());
  // The second insert breaks a CHECK; the delete before it must be undone.
  exec("CREATE TRIGGER refuse_second BEFORE INSERT ON clip WHEN NEW.title = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'CHECK constraint failed: injected'); END;");
  // The clip named good is inserted before bad trips the trigger, so the delete and one finished
  // insert both have to be rolled back to leave kept alone.
  auto failed = store::clip::replace_for_job(db(), "v", "j", {make_clip("good", 0.9f), make_clip("bad", 0.1f)});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, error::ErrorKind::Db);
  auto clips = list();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].title, "kept");

  // A foreign-key failure (an unknown video) also keeps them.
  auto unknown = store::clip::replace_for_job(db(), "no-video", "j", {make_clip("x", 1)});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().db.code, SQLITE_CONSTRAINT);
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(Clips, StoredJsonColumnsReadLeniently) {
  insert_raw("reversed", "0.9", R"([{"start_ms":5000,"end_ms":9000},{"start_ms":1000,"end_ms":2000}])", "{}");
  insert_raw("empty", "0.8", "[]", "not json");
  insert_raw("garbage", "0.7", "not json", R"({"color_effect":"warm"})");
  insert_raw("pairs", "0.6", "[[10,20]]",
             R"({"music_asset_id":"song","color_effect":"bw","sfx":true,"broll":[],"emphasis_ms":[5]})");
  // Capture spans just the read, which is where the log line is written. The scores fix the order,
  // so clips[0] to clips[3] are reversed, empty, garbage and pairs.
  testing::internal::CaptureStderr();
  auto clips = list();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(clips.size(), 4u);
  // Only the damaged edit is logged, with its clip, so its lost music, colour
  // and B-roll can be traced.
  EXPECT_TRUE(log.starts_with("clip: reading an unreadable stored edit of empty as no edit (")) << log;
  // One line in all: the unreadable segments of garbage are read as none without a log entry.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(clips[0].start_ms, 5000);
  EXPECT_EQ(clips[0].end_ms, 2000);  // last segment in play order, not the maximum
  EXPECT_EQ(clips[0].edit, store::clip::EditDecisions{});
  EXPECT_TRUE(clips[1].segments.empty());
  EXPECT_EQ(clips[1].start_ms, 0);
  EXPECT_EQ(clips[1].end_ms, 0);
  EXPECT_TRUE(clips[2].segments.empty());
  // Keys left out keep their defaults, as the edit plan reads the same text.
  store::clip::EditDecisions warm;
  warm.color_effect = "warm";
  EXPECT_EQ(clips[2].edit, warm);
  EXPECT_EQ(json::record::read<store::clip::EditDecisions>(R"({"color_effect":"warm"})").value(), warm);
  // What is written reads back whole.
  EXPECT_EQ(store::clip::read_edit(store::clip::to_json(clips[3].edit).dump()), clips[3].edit);
  EXPECT_EQ(clips[3].segments, (std::vector<TimeRange>{{10, 20}}));
  EXPECT_EQ(clips[3].edit.music_asset_id, "song");
  EXPECT_TRUE(clips[3].edit.sfx);
}

TEST_F(Clips, NullScoreReadsAsNoScoreAndSortsLast) {
  // A NaN score is stored by SQLite as NULL; the clip must stay readable.
  ASSERT_TRUE(store::clip::replace_for_job(db(), "v", "j", {make_clip("nan", std::nanf("")), make_clip("ok", 0.3f)})
                  .has_value());
  auto clips = list();
  ASSERT_EQ(clips.size(), 2u);
  // SQLite sorts NULL below numbers, so a descending order puts the missing score last. In JSON it
  // becomes null, as NaN has no JSON form.
  EXPECT_EQ(clips[0].title, "ok");
  EXPECT_TRUE(std::isnan(clips[1].score));
  EXPECT_TRUE(store::clip::to_json(clips[1])["score"].is_null());
}

TEST_F(Clips, DamagedPlainColumnsFailTheWholeRead) {
  insert_raw("good", "0.9", "[]", "{}");
  // The inner quotes make the score a text value, which does not read as a number. One such row
  // fails the list, good row included.
  insert_raw("bad", "'high'", "[]", "{}");
  auto clips = store::clip::list_for_job(db(), "j");
  ASSERT_FALSE(clips.has_value());
  EXPECT_EQ(clips.error().kind, error::ErrorKind::Db);
  // The score is repaired and the title emptied, so the second failure comes from the title alone.
  exec("UPDATE clip SET score = 0.1, title = NULL WHERE id = 'bad'");
  auto one = store::clip::get(db(), "bad");
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().kind, error::ErrorKind::Db);
}

TEST_F(Clips, GetMarksQualityAndPlan) {
  auto missing = store::clip::get(db(), "  nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, error::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text, "Clip not found:   nope");

  ASSERT_TRUE(store::clip::replace_for_job(db(), "v", "j", {make_clip("one", 0.85f)}).has_value());
  std::string id = list()[0].id;
  // The outer value is the database result, the inner one tells whether a plan exists. An unknown
  // id reads as no plan here, where get reports NotFound.
  EXPECT_FALSE(store::clip::get_plan(db(), id).value().has_value());
  EXPECT_FALSE(store::clip::get_plan(db(), "nope").value().has_value());
  store::clip::RenderPlan plan;
  plan.ratio = "9:16";
  plan.segments.push_back({1000, 4000, {}});
  plan.music.push_back({"song", 0, 3000, 0, {}});
  ASSERT_TRUE(store::clip::set_plan(db(), id, plan).has_value());
  EXPECT_EQ(store::clip::get_plan(db(), id).value(), plan);
  // Stored compactly, as the writer writes it.
  auto stored = db().lock().query_one("SELECT plan FROM clip WHERE id = ?1",
                                     [](const db::Statement& row) { return row.text(0); }, id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored,
            R"({"ratio":"9:16","segments":[{"src_start_ms":1000,"src_end_ms":4000,"windows":[]}],"color_fx":[],)"
            R"("texts":[],"caption":null,"censor":null,"music":[{"asset_id":"song","tl_start_ms":0,"tl_end_ms":3000,)"
            R"("song_offset_ms":0,"volume":[]}],"voice_volume":[],"watermarks":[]})");
  // Damaged texts read as no plan: a missing key, a repeated key, trailing characters.
  for (const char* damaged : {R"({"ratio":"9:16"})",
                              R"({"ratio":"9:16","segments":[],"segments":[],"color_fx":[],"texts":[],"music":[]})",
                              R"({"ratio":"9:16","segments":[],"color_fx":[],"texts":[],"music":[]}x)"}) {
    // No WHERE is needed while the table holds a single clip. Each text replaces the one before
    // it.
    exec(fmt::format("UPDATE clip SET plan = '{}'", damaged));
    EXPECT_FALSE(store::clip::get_plan(db(), id).value().has_value()) << damaged;
  }

  ASSERT_TRUE(store::clip::set_quality(db(), id, store::clip::RenderQuality::FullHd).has_value());
  ASSERT_TRUE(store::clip::mark_rendered(db(), id, "/clips/one.mp4").has_value());
  // Marking an unknown id succeeds and changes nothing; the clip below still reads rendered.
  ASSERT_TRUE(store::clip::mark_exported(db(), "nope").has_value());
  auto clip = store::clip::get(db(), id).value();
  EXPECT_EQ(clip.quality, "full_hd");
  EXPECT_EQ(clip.status, "rendered");
  EXPECT_EQ(clip.output_path, "/clips/one.mp4");
  ASSERT_TRUE(store::clip::mark_exported(db(), id).has_value());
  EXPECT_EQ(store::clip::get(db(), id)->status, "exported");
}

// The score is a float and must print as 0.85; widened to double first it would come out as about
// 0.8500000238. end_ms is 2000, below start_ms, because it comes from the last segment in play
// order. The id is generated, so it is spliced into the expected text.
TEST_F(Clips, JsonFormIsCompactAndInFieldOrder) {
  ASSERT_TRUE(store::clip::replace_for_job(db(), "v", "j", {make_clip("one", 0.85f, {{5000, 9000}, {1000, 2000}})})
                  .has_value());
  auto clip = list()[0];
  EXPECT_EQ(store::clip::to_json(clip).dump(),
            R"({"id":")" + clip.id +
                R"(","video_id":"v","job_id":"j","title":"one","description":"one description","hook":null,)"
                R"("score":0.85,"segments":[{"start_ms":5000,"end_ms":9000},{"start_ms":1000,"end_ms":2000}],)"
                R"("start_ms":5000,"end_ms":2000,"edit":{"music_asset_id":null,"color_effect":"vivid","sfx":false,)"
                R"("broll":[{"asset_id":"asset-1","at_ms":1500,"duration_ms":2500}],"emphasis_ms":[1200]},)"
                R"("status":"detected","output_path":null,"quality":null,"render_error":null})");
}

// ---------------------------------------------------------------- drafts

class Drafts : public Clips {
 protected:
  // The clip row needs the video and job from the base, so that runs first; a draft in turn needs
  // the clip.
  void SetUp() override {
    Clips::SetUp();
    insert_raw("c", "0.5", "[]", "{}");
  }
};

TEST_F(Drafts, InputChecksComeFirstAndInOrder) {
  struct Case {
    std::string clip_id;
    Json draft;
    const char* key;
  } cases[] = {
      {"   ", Json(nullptr), "error.draft.clipRequired"},
      {"\xE3\x80\x80\t", Json::object(), "error.draft.clipRequired"},
      {"", Json::object(), "error.draft.clipRequired"},
      {"c", Json(nullptr), "error.draft.required"},
  };
  // The first case has both faults, so the clip error must win. The second is U+3000 and a tab, so
  // blank reaches past ASCII spaces.
  for (const auto& c : cases) {
    auto saved = store::clip_draft::save(db(), c.clip_id, c.draft);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, error::ErrorKind::InvalidInput);
    EXPECT_EQ(saved.error().msg, i18n::msg(c.key));
  }
}

TEST_F(Drafts, SaveKeepsCreatedAtMovesUpdatedAtAndKeepsTheJsonKind) {
  auto first = store::clip_draft::save(db(), "c", Json::parse(R"({"version":2,"tracks":[]})"));
  ASSERT_TRUE(first.has_value());
  // Backdates both stamps; two saves within the same second could otherwise look alike and hide
  // whether updated_at moved.
  exec("UPDATE clip_draft SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00'");
  auto second = store::clip_draft::save(db(), "c", Json("just a string"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->created_at, "2020-01-01 00:00:00");
  EXPECT_NE(second->updated_at, "2020-01-01 00:00:00");
  EXPECT_EQ(second->draft, Json("just a string"));
  auto read = store::clip_draft::get(db(), "c").value();
  ASSERT_TRUE(read.has_value());
  // A draft that is a bare string stays a JSON string; it is not parsed again or turned into an
  // object.
  EXPECT_TRUE(read->draft.is_string());
  EXPECT_EQ(store::clip_draft::to_json(*read).dump(), R"({"clip_id":"c","draft":"just a string","created_at":")" +
                                                          read->created_at + R"(","updated_at":")" +
                                                          read->updated_at + R"("})");
}

TEST_F(Drafts, ForeignKeyMissingRowsAndDamagedText) {
  // A draft for a clip that does not exist is refused, while reading or removing an absent draft
  // succeeds.
  auto orphan = store::clip_draft::save(db(), "no-such-clip", Json::object());
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().db.code, SQLITE_CONSTRAINT);
  EXPECT_FALSE(store::clip_draft::get(db(), "c").value().has_value());
  EXPECT_TRUE(store::clip_draft::remove(db(), "c").has_value());
  // Unlike a damaged edit or plan, which reads as none, a damaged draft is an error. Removing it
  // still works, so the row can be cleared.
  exec("INSERT INTO clip_draft (clip_id, draft) VALUES ('c', '{broken')");
  auto damaged = store::clip_draft::get(db(), "c");
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind, error::ErrorKind::Json);
  ASSERT_TRUE(store::clip_draft::remove(db(), "c").has_value());
  EXPECT_FALSE(store::clip_draft::get(db(), "c").value().has_value());
}

}  // namespace
