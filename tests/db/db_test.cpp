/*
 * Runs the database layer against real SQLite files, from opening and migrating through schema
 * rules to statements, transactions and id generation. The DbOpen tests make their own temporary
 * directory and open the same path several times, since what survives between opens is the point.
 * The schema and access tests instead start from the database their fixture supplies. Work goes
 * through a connection obtained from lock(), and recorded_migrations and scalar take that lock
 * themselves, so tests call them only while holding no connection of their own.
 */
#include "db/db.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/temp_db.hpp"

namespace {

using test_support::DbTest;
using test_support::TempDir;

// Sorts by id rather than name, so the result shows the order in which rows were recorded. A
// failed query marks the test as failed and yields an empty list.
std::vector<std::string> recorded_migrations(db::Db& db) {
  auto conn = db.lock();
  auto names = conn.query_all("SELECT name FROM _migrations ORDER BY id", [](const db::Statement& r) { return r.text(0); });
  EXPECT_TRUE(names.has_value());
  return names.value_or(std::vector<std::string>{});
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. The fallback of -1
// can't be mistaken for a row count, so a caller comparing counts fails as well.
std::int64_t scalar(db::Db& db, const std::string& sql) {
  auto conn = db.lock();
  auto value = conn.query_one(sql, [](const db::Statement& r) { return r.integer(0); });
  EXPECT_TRUE(value.has_value()) << sql;
  return value.value_or(-1);
}

bool has_column(db::Db& db, const std::string& table, const std::string& column) {
  return scalar(db, "SELECT COUNT(*) FROM pragma_table_info('" + table + "') WHERE name = '" + column + "'") == 1;
}

// Must match the built-in migrations in name and order. Adding a migration means extending this
// list, and also the table and index totals below if it creates any.
const std::vector<std::string> kAllMigrations = {"001_initial", "002_asset_media", "003_clip_quality",
                                                 "004_video_created_at_index", "005_library_page_indexes", "006_job_notice",
                                                 "007_clip_render_error"};

TEST(DbOpen, FirstOpenCreatesTheFileAndAppliesEveryMigrationInOrder) {
  TempDir dir;
  auto path = dir.path() / "brolvek.db";
  auto db = db::Db::open(path);
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(recorded_migrations(*db), kAllMigrations);
  // Leaves out SQLite's internal tables and the migration bookkeeping table, so 13 counts just the
  // tables that the migrations create.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                        "AND name <> '_migrations'"),
            13);
  // The prefix filter skips the sqlite_autoindex entries that SQLite makes itself for primary keys
  // and unique constraints.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 10);
  // The recorded names only show what was logged; finding the columns shows that the migrations'
  // statements took effect.
  EXPECT_TRUE(has_column(*db, "clip", "quality"));
  EXPECT_TRUE(has_column(*db, "asset", "muted"));
}

TEST(DbOpen, SecondOpenRunsNothingAndAddsNoRow) {
  TempDir dir;
  auto path = dir.path() / "brolvek.db";
  // The returned Db is a temporary destroyed at the end of this statement, so the next open starts
  // from the file alone.
  ASSERT_TRUE(db::Db::open(path).has_value());
  auto again = db::Db::open(path);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(recorded_migrations(*again), kAllMigrations);
}

TEST(DbOpen, PartialHistoryGetsOnlyTheMissingMigrations) {
  TempDir dir;
  auto path = dir.path() / "brolvek.db";
  // Applies the first two migrations only, then the block below reopens with the same short list
  // to check that the later column is still absent.
  ASSERT_TRUE(db::Db::open_with(path, std::span(db::MIGRATIONS).first(2)).has_value());
  {
    auto partial = db::Db::open_with(path, std::span(db::MIGRATIONS).first(2));
    ASSERT_TRUE(partial.has_value());
    EXPECT_FALSE(has_column(*partial, "clip", "quality"));
  }
  auto full = db::Db::open(path);
  ASSERT_TRUE(full.has_value()) << full.error().text;
  EXPECT_EQ(recorded_migrations(*full), kAllMigrations);
  EXPECT_TRUE(has_column(*full, "clip", "quality"));
}

TEST(DbOpen, UnknownMigrationNamesAreKept) {
  TempDir dir;
  auto path = dir.path() / "brolvek.db";
  {
    auto db = db::Db::open(path);
    ASSERT_TRUE(db.has_value());
    auto conn = db->lock();
    // No id is given, so SQLite assigns one above the seven existing rows. That is why this name
    // comes last when the list is read back by id.
    ASSERT_TRUE(conn.execute("INSERT INTO _migrations (name) VALUES ('999_from_a_newer_build')").has_value());
  }
  auto db = db::Db::open(path);
  ASSERT_TRUE(db.has_value());
  auto names = recorded_migrations(*db);
  ASSERT_EQ(names.size(), kAllMigrations.size() + 1);
  EXPECT_EQ(names.back(), "999_from_a_newer_build");
}

TEST(DbOpen, FailingMigrationLeavesTheDatabaseAsBeforeAndStopsTheRest) {
  TempDir dir;
  auto path = dir.path() / "brolvek.db";
  ASSERT_TRUE(db::Db::open(path).has_value());

  // The first statement would succeed; the second fails, like a migration that
  // was cut short half-way by an earlier run.
  std::vector<db::Migration> list(db::MIGRATIONS.begin(), db::MIGRATIONS.end());
  // Its full name is not yet recorded, so it runs despite sharing the 004 prefix. The CREATE
  // succeeds, then the ALTER fails because clip already has a quality column.
  list.push_back({"004_half", "CREATE TABLE extra (x INTEGER); ALTER TABLE clip ADD COLUMN quality TEXT;"});
  list.push_back({"005_after", "CREATE TABLE later (x INTEGER);"});
  auto failed = db::Db::open_with(path, list);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, error::ErrorKind::Migration);
  // The message joins the migration's name to SQLite's own text, which tells which entry of the
  // list failed.
  EXPECT_EQ(failed.error().text, "004_half: duplicate column name: quality");

  auto db = db::Db::open(path);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(recorded_migrations(*db), kAllMigrations);
  // Zero covers two rules at once: extra was rolled back with its failed migration, and later was
  // never created because the run stopped there.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('extra', 'later')"), 0);
  EXPECT_EQ(db->lock().exec_batch("SELECT 1").has_value(), true);  // no transaction left behind
}

TEST(DbOpen, SetsWalForeignKeysAndBusyTimeout) {
  TempDir dir;
  auto db = db::Db::open(dir.path() / "brolvek.db");
  ASSERT_TRUE(db.has_value());
  // foreign_keys and busy_timeout belong to a connection, not to the file, so they have to be read
  // through the connection that open() configured.
  auto conn = db->lock();
  auto mode = conn.query_one("PRAGMA journal_mode", [](const db::Statement& r) { return r.text(0); });
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, "wal");
  auto integer = [&](const char* sql) {
    return conn.query_one(sql, [](const db::Statement& r) { return r.integer(0); }).value_or(-1);
  };
  EXPECT_EQ(integer("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(integer("PRAGMA busy_timeout"), 5000);
}

TEST(DbOpen, PathThatIsNotUnicodeFailsAsDb) {
  TempDir dir;
  // The byte 0xff can't occur in valid UTF-8. The hex escape ends at the dot, which is not a hex
  // digit.
  auto opened = db::Db::open(dir.path() / std::string("bad\xff.db"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, error::ErrorKind::Db);
}

// ---------------------------------------------------------------- schema

class Schema : public DbTest {};

TEST_F(Schema, ConstraintsAndCascades) {
  // These parent rows let the cases below fail for their own reason instead of a missing video or
  // job.
  exec("INSERT INTO video (id, title, source_type, source_path) VALUES ('v', 'V', 'file', '/v.mp4');"
       "INSERT INTO job (id, video_id, pipeline_config) VALUES ('j', 'v', '{}');");
  // The job cases pin a rule between two columns: transcribe must have no pipeline_config (t1
  // fails, t4 passes), while both get-clips kinds need one (t2 and t3 fail).
  struct Case {
    const char* sql;
    bool ok;
  } cases[] = {
      {"INSERT INTO job (id, video_id, kind, pipeline_config) VALUES ('t1', 'v', 'transcribe', '{}')", false},
      {"INSERT INTO job (id, video_id, kind) VALUES ('t2', 'v', 'get-clips')", false},
      {"INSERT INTO job (id, video_id, kind) VALUES ('t3', 'v', 'rerun-get-clips')", false},
      {"INSERT INTO job (id, video_id, kind) VALUES ('t4', 'v', 'transcribe')", true},
      {"INSERT INTO job (id, video_id, kind, pipeline_config) VALUES ('t5', 'v', 'other', '{}')", false},
      {"INSERT INTO job (id, video_id, status, pipeline_config) VALUES ('t6', 'v', 'done', '{}')", false},
      {"INSERT INTO job (id, video_id, pipeline_config) VALUES ('t7', 'nope', '{}')", false},
      {"INSERT INTO video (id, title, source_type, source_path) VALUES ('v2', 'V', 'ftp', 'x')", false},
      {"INSERT INTO video (id, title, source_type, source_path, media_kind) VALUES ('v3', 'V', 'url', 'x', 'image')",
       false},
      {"INSERT INTO prompt_preset (id, name, prompt_text, kind) VALUES ('p', 'n', 't', 'anything')", true},
      {"INSERT INTO asset (id, kind, name, path) VALUES ('a', 'anything', 'n', '/p')", true},
      {"INSERT INTO stage_timing (id, job_id, stage, duration_ms, started_at, ended_at) "
       "VALUES ('s1', 'j', 'detect', 1, 'a', 'b')",
       true},
      {"INSERT INTO stage_timing (id, job_id, stage, duration_ms, started_at, ended_at) "
       "VALUES ('s2', 'j', 'detect', 1, 'a', 'b')",
       false},
      {"INSERT INTO config_preset (id, name, config) VALUES ('c1', 'Mine', '{}')", true},
      {"INSERT INTO config_preset (id, name, config) VALUES ('c2', 'MINE', '{}')", false},
      {"INSERT INTO style_preset (id, name, kind, style) VALUES ('s1', 'Bold', 'text', '{}')", true},
      {"INSERT INTO style_preset (id, name, kind, style) VALUES ('s2', 'bold', 'text', '{}')", false},
      {"INSERT INTO style_preset (id, name, kind, style) VALUES ('s3', 'bold', 'caption', '{}')", true},
      {"INSERT INTO clip_draft (clip_id, draft) VALUES ('no-such-clip', '{}')", false},
  };
  auto conn = db().lock();
  // Order matters, as accepted rows stay for later cases. Style 's2' fails because 'bold' equals
  // the earlier 'Bold' within kind text, while 's3' passes under kind caption.
  for (const auto& c : cases) {
    auto ran = conn.execute(c.sql);
    EXPECT_EQ(ran.has_value(), c.ok) << c.sql;
    if (!c.ok && !ran) {
      // Checking the code keeps a misspelt column or table from passing as a refusal, since that
      // would give a different error.
      EXPECT_EQ(ran.error().db.code, SQLITE_CONSTRAINT) << c.sql;
    }
  }
}

TEST_F(Schema, DeletingAVideoRemovesEverythingThatHangsOffIt) {
  // The second video, with its own job and clip, is the control that must outlive both deletions.
  exec(R"(
    INSERT INTO video (id, title, source_type, source_path) VALUES ('v', 'V', 'file', '/v.mp4');
    INSERT INTO video (id, title, source_type, source_path) VALUES ('other', 'O', 'file', '/o.mp4');
    INSERT INTO job (id, video_id, pipeline_config) VALUES ('j', 'v', '{}');
    INSERT INTO job (id, video_id, pipeline_config) VALUES ('oj', 'other', '{}');
    INSERT INTO clip (id, video_id, job_id) VALUES ('c', 'v', 'j');
    INSERT INTO clip (id, video_id, job_id) VALUES ('oc', 'other', 'oj');
    INSERT INTO clip_draft (clip_id, draft) VALUES ('c', '{}');
    INSERT INTO stage_timing (id, job_id, stage, duration_ms, started_at, ended_at) VALUES ('s', 'j', 'x', 1, 'a', 'b');
    INSERT INTO transcript (video_id, language, duration_ms, segment_count, word_count) VALUES ('v', 'en', 1, 1, 1);
  )");
  // The draft refers to the clip, not the job, so its removal shows the cascade passing through
  // two levels.
  exec("DELETE FROM job WHERE id = 'j'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM clip WHERE id = 'c'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clip_draft"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stage_timing"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript"), 1);  // a job's deletion leaves the video's transcript

  // The first deletion already emptied job and clip for this video, so new rows are needed for the
  // video's own cascade to have something to remove.
  exec("INSERT INTO job (id, video_id, pipeline_config) VALUES ('j2', 'v', '{}');"
       "INSERT INTO clip (id, video_id, job_id) VALUES ('c2', 'v', 'j2');");
  exec("DELETE FROM video WHERE id = 'v'");
  for (const char* table : {"job", "clip", "transcript"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE video_id = 'v'"), 0) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM clip WHERE id = 'oc'"), 1);
}

// ---------------------------------------------------------------- access layer

class Access : public DbTest {};

TEST_F(Access, TypedReadsRefuseNullAndOtherTypes) {
  auto conn = db().lock();
  // One column per situation; 4294967296 is one above the largest 32-bit unsigned value and -1 is
  // below zero, so u32 must refuse both.
  auto stmt = conn.prepare("SELECT NULL, 'text', 7, 2.5, 4294967296, -1");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().value());
  EXPECT_FALSE(stmt->text(0).has_value());
  // An unaliased expression is named after its own text, hence the column name NULL in the
  // message.
  EXPECT_EQ(stmt->text(0).error().db.message, "Invalid column type Null at index: 0, name: NULL");
  EXPECT_EQ(stmt->optional_text(0).value(), std::nullopt);
  EXPECT_FALSE(stmt->integer(1).has_value());
  EXPECT_FALSE(stmt->text(2).has_value());
  EXPECT_FALSE(stmt->integer(3).has_value());
  EXPECT_EQ(stmt->real(2).value(), 7.0);  // an integer reads as a float
  EXPECT_EQ(stmt->real(3).value(), 2.5);
  EXPECT_FALSE(stmt->u32(4).has_value());
  EXPECT_FALSE(stmt->u32(5).has_value());
  // The column holds 7, so a nonzero integer other than 1 also reads as true.
  EXPECT_TRUE(stmt->boolean(2).value());
  EXPECT_FALSE(stmt->real(1).has_value());
}

TEST_F(Access, IntegersAreBoundAsIntegers) {
  auto conn = db().lock();
  // 3000000000 exceeds the signed 32-bit range and 1 << 40 exceeds 32 bits altogether, so a
  // narrowing bind would go wrong here. The expected text is "integer" four times over.
  auto types = conn.query_one(
      "SELECT typeof(?1) || typeof(?2) || typeof(?3) || typeof(?4)",
      [](const db::Statement& r) { return r.text(0); }, std::uint32_t{3000000000u}, std::uint64_t{1} << 40, true,
      std::int16_t{-3});
  ASSERT_TRUE(types.has_value());
  EXPECT_EQ(*types, "integerintegerintegerinteger");
  // SQLite integers are signed 64-bit, so UINT64_MAX has no representation and must be reported
  // instead of wrapping to -1.
  auto too_big = conn.query_one("SELECT ?1", [](const db::Statement& r) { return r.integer(0); }, UINT64_MAX);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().db.code, SQLITE_RANGE);
}

TEST_F(Access, NoRowsIsItsOwnFailureAndResultCodesAreKept) {
  auto conn = db().lock();
  auto none = conn.query_one("SELECT 1 WHERE 0", [](const db::Statement& r) { return r.integer(0); });
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(db::is_no_rows(none.error()));
  // SQLite itself reported no error here, so the code stays 0 and is_no_rows is what identifies
  // this case.
  EXPECT_EQ(none.error().db.code, 0);

  ASSERT_TRUE(conn.execute("INSERT INTO app_setting (key, value) VALUES ('k', 'v')").has_value());
  auto dup = conn.execute("INSERT INTO app_setting (key, value) VALUES ('k', 'w')");
  ASSERT_FALSE(dup.has_value());
  EXPECT_FALSE(db::is_no_rows(dup.error()));
  EXPECT_EQ(dup.error().db.code, SQLITE_CONSTRAINT);
  // The extended code keeps the primary code in its low byte and adds which constraint was hit,
  // here the primary key.
  EXPECT_EQ(dup.error().db.extended_code, SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST_F(Access, FailedCommitRollsBackAndLeavesNoTransactionOpen) {
  exec("CREATE TABLE parent (id TEXT PRIMARY KEY);"
       "CREATE TABLE child (p TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
  auto conn = db().lock();
  // The deferred foreign key is only checked at COMMIT, which then fails.
  auto result = conn.transaction([&]() -> error::Result<void> {
    // The insert itself succeeds, so the body returns success and the failure comes from the
    // commit step.
    return db::done(conn.execute("INSERT INTO child (p) VALUES ('missing')"));
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().db.code, SQLITE_CONSTRAINT);
  // SQLite leaves a transaction open when a deferred constraint makes COMMIT fail, so the wrapper
  // has to roll back itself. A nonzero autocommit flag means none is open.
  EXPECT_NE(sqlite3_get_autocommit(conn.raw()), 0);
  EXPECT_EQ(conn.query_one("SELECT COUNT(*) FROM child", [](const db::Statement& r) { return r.integer(0); }).value(), 0);
}

TEST_F(Access, FailedBodyRollsBackItsEarlierStatements) {
  auto conn = db().lock();
  auto result = conn.transaction([&]() -> error::Result<void> {
    // This insert succeeds and the next one repeats its key, so the final count of 0 proves that
    // the first row was undone too.
    if (auto ok = conn.execute("INSERT INTO app_setting (key, value) VALUES ('a', '1')"); !ok) return db::pass(ok);
    return db::done(conn.execute("INSERT INTO app_setting (key, value) VALUES ('a', '2')"));
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(conn.query_one("SELECT COUNT(*) FROM app_setting", [](const db::Statement& r) { return r.integer(0); }).value(),
            0);
}

TEST(DbIds, NewIdsAreVersion4LowerCaseAndDistinct) {
  std::string a = db::new_id(), b = db::new_id();
  // 32 hex digits plus four hyphens make 36. Index 14 opens the third group and holds the version;
  // index 19 opens the fourth, where the variant bits allow only 8, 9, a or b.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
}

}  // namespace
