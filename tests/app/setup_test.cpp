/*
 * Checks what start::setup does to a data directory before the app is used: it opens the database,
 * pauses jobs still marked running, clears unfinished work files and picks the interface language.
 * Most tests fill a temporary directory, point an App at it, call setup and look at the database,
 * the files or the log afterwards. Two others start the built executable, to see the exit code and
 * messages of a failed start and the effect of two starts in a row. Databases filled by a test are
 * closed before setup or the executable opens them. The artifacts root and the current locale are
 * state of the whole process, shared between tests.
 */
#include "main/setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/app_process.hpp"
#include "config/artifacts.hpp"
#include "db/db.hpp"
#include "app/ui_locale.hpp"
#include "store/app_setting.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Locks the database itself for the length of the query. A job that yields no status gives "?",
// which matches none of the expected states and so fails the comparison.
std::string status_of(db::Db& db, const std::string& id) {
  auto conn = db.lock();
  return conn.query_one("SELECT status FROM job WHERE id = ?1", [](const db::Statement& r) { return r.text(0); }, id)
      .value_or("?");
}

// What a process that died during two runs leaves behind: jobs a and b
// 'running' (a last touched long ago), c 'completed'.
void seed_interrupted_jobs(const fs::path& data_dir) {
  // The directory must be there before the database file can be created in it. The handle is local
  // and is closed on return, before the caller starts the app on the same file.
  fs::create_directories(data_dir);
  auto db = db::Db::open(data_dir / "brolvek.db");
  ASSERT_TRUE(db);
  auto conn = db->lock();
  // The video goes in first because the jobs name it. Only a gets an explicit old updated_at,
  // which lets a test see whether pausing touched the row.
  ASSERT_TRUE(conn.exec_batch(
      "INSERT INTO video (id, title, source_type, source_path) VALUES ('v', 'V', 'file', '/v.mp4');"
      "INSERT INTO job (id, video_id, pipeline_config, status, updated_at) "
      "  VALUES ('a', 'v', '{}', 'running', '2000-01-01 00:00:00');"
      "INSERT INTO job (id, video_id, pipeline_config, status) VALUES ('b', 'v', '{}', 'running');"
      "INSERT INTO job (id, video_id, pipeline_config, status) VALUES ('c', 'v', '{}', 'completed');"));
}

}  // namespace

TEST(Setup, OpensTheDatabaseAndPausesJobsLeftRunning) {
  const test_support::TempDir work("brolvek-setup");
  const auto dir = work.path() / "com.dasko.brolvek";
  seed_interrupted_jobs(dir);
  app::App app;
  app.data_dir = dir;
  // Only the output of setup is captured; the capture ends before the checks, so their own
  // messages are not swallowed.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(start::setup(app));
  const auto log = testing::internal::GetCapturedStderr();
  // The checks below dereference app.db, so the test has to end here if it is empty.
  ASSERT_TRUE(app.db);
  EXPECT_EQ(status_of(*app.db, "a"), "paused");
  EXPECT_EQ(status_of(*app.db, "b"), "paused");
  EXPECT_EQ(status_of(*app.db, "c"), "completed");
  // Two of the three seeded jobs were running; the completed one is not counted.
  EXPECT_NE(log.find("startup: flagged 2 interrupted job(s) for resume"), std::string::npos) << log;
  // The roots are published, not created.
  EXPECT_EQ(config::artifacts::root(), dir / "artifacts");
  EXPECT_FALSE(fs::exists(dir / "artifacts"));
}

TEST(Setup, RemovesTheWorkFilesOfRunsThatWereCutShort) {
  const test_support::TempDir work("brolvek-setup");
  const auto dir = work.path() / "com.dasko.brolvek";
  const auto cache = dir / "cache";
  const auto clips = dir / "clips" / "v1";
  // Finished files, each in a folder that also takes part in the cleanup or lies beside one that
  // does. The name has to decide: proxies/v1.mp4 stays while proxies/v1.0123456789abcdef.part.mp4
  // goes, and c1.mp4 stays while c2.part.mp4 goes.
  const std::vector<fs::path> kept = {cache / "proxies" / "v1.mp4", cache / "media" / "v1.m4a",
                                      cache / "masters" / "v1.mp4", cache / "audio" / "v1.audio.wav",
                                      clips / "c1.mp4"};
  // A clip killed while it rendered: its part file and its subtitle folder.
  const std::vector<fs::path> left = {cache / "proxies" / "v1.0123456789abcdef.part.mp4",
                                      cache / "proxies" / "v2.mp4.part", cache / "media" / "v1.m4a.part",
                                      cache / "masters" / "v1.f137.mp4", cache / "masters" / "v1.fedcba.trim.mp4",
                                      clips / "c2.part.mp4", clips / ".c2" / "caption.ass"};
  for (const auto& file : kept) {
    // An ofstream doesn't create missing folders; without this no file would be written and the
    // checks would prove nothing.
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
  for (const auto& file : left) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
  app::App app;
  app.data_dir = dir;
  ASSERT_TRUE(start::setup(app));
  for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  for (const auto& file : left) EXPECT_FALSE(fs::exists(file)) << file;
  // The hidden folder itself has to go, not just the subtitle file in it.
  EXPECT_FALSE(fs::exists(clips / ".c2"));
}

TEST(Setup, StartupLanguageTable) {
  using i18n::Locale;
  using Stored = error::Result<std::optional<std::string>>;
  // The stored setting has three states: a text, nothing stored, or a failed read. The system's
  // language may be missing too.
  struct Case {
    Stored stored;
    std::optional<Locale> system;
    Locale expected;
  };
  // The stored language wins when it names a known one, else the system's is taken, else English.
  // A region, an encoding, outer blanks and letter case don't matter: " RO_ro.UTF-8 " gives Ro
  // even though the system says En.
  const Case cases[] = {
      {std::optional<std::string>("de"), Locale::Fr, Locale::De},
      {std::optional<std::string>("de-DE"), std::nullopt, Locale::De},
      {std::optional<std::string>(" RO_ro.UTF-8 "), Locale::En, Locale::Ro},
      {std::optional<std::string>("xx"), Locale::Fr, Locale::Fr},          // Windows' fr-CA
      {std::optional<std::string>("xx"), std::nullopt, Locale::En},        // ja-JP names none of ours
      {std::optional<std::string>(""), Locale::Nl, Locale::Nl},
      {std::optional<std::string>(), Locale::Pl, Locale::Pl},
      {std::optional<std::string>(), std::nullopt, Locale::En},
      {error::fail(error::db({.code = 10, .message = "disk I/O error"})), Locale::It, Locale::It},
      {error::fail(error::db({.code = 10, .message = "disk I/O error"})), std::nullopt, Locale::En},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Captured anew for each case, so a line logged by one can't be counted against the next.
    testing::internal::CaptureStderr();
    EXPECT_EQ(app::startup_locale(c.stored, c.system), c.expected) << "case " << i;
    const auto log = testing::internal::GetCapturedStderr();
    // An unknown or empty code falls through silently. Only a failed read is logged, with exactly
    // one line, and even then the start goes on with a language.
    if (c.stored) {
      EXPECT_EQ(log, "") << "case " << i;
    } else {
      EXPECT_EQ(log, "startup: failed to read the interface language: database error: disk I/O error\n") << "case " << i;
    }
  }
}

TEST(Setup, StartsInTheStoredInterfaceLanguage) {
  const test_support::TempDir work("brolvek-setup");
  const auto dir = work.path() / "com.dasko.brolvek";
  fs::create_directories(dir);
  {
    auto db = db::Db::open(dir / "brolvek.db");
    ASSERT_TRUE(db);
    // Stored with a region, so the start also has to reduce de-DE to De.
    ASSERT_TRUE(store::app_setting::set(*db, store::app_setting::kUiLocale, "de-DE"));
  }
  // English is set first, so German afterwards can only come from setup.
  i18n::set_current_locale(i18n::Locale::En);
  app::App app;
  app.data_dir = dir;
  ASSERT_TRUE(start::setup(app));
  EXPECT_EQ(i18n::current_locale(), i18n::Locale::De);
  // The locale outlives this test, so it is put back for those that run later in the same process.
  i18n::set_current_locale(i18n::Locale::En);
}

TEST(Setup, UncreatableDataDirectoryFailsTheHook) {
  const test_support::TempDir work("brolvek-setup");
  const auto& base = work.path();
  fs::create_directories(base);
  std::ofstream(base / "file") << "x";
  app::App app;
  // The path leads through a regular file, so no directory can be created below it and setup ends
  // before a database is opened.
  app.data_dir = base / "file" / "com.dasko.brolvek";
  const auto done = start::setup(app);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, error::ErrorKind::Io);
  EXPECT_FALSE(app.db);
}

TEST(Setup, ProcessStopsWithItsMessageWhenTheDataDirectoryIsUnusable) {
  const test_support::TempDir work("brolvek-setup");
  const auto& base = work.path();
  struct Case {
    std::string name;
    // Receives a path that doesn't exist yet and puts the obstacle there.
    std::function<void(const fs::path& xdg)> prepare;
    std::string message;
  };
  // In the second case a directory takes the database's own name: creating the data directory
  // succeeds and only the open fails, which gives the other message.
  const Case cases[] = {
      // A file where the data directory's parent should be.
      {"blocked", [](const fs::path& xdg) { std::ofstream(xdg) << "x"; }, "failed to setup app: IO error: "},
      // The directory exists but the database cannot be created in it.
      {"no-database",
       [](const fs::path& xdg) { fs::create_directories(xdg / "com.dasko.brolvek" / "brolvek.db"); },
       "failed to open database: "},
  };
  for (const auto& c : cases) {
    const auto dir = base / c.name;
    fs::create_directories(dir);
    c.prepare(dir / "xdg");
    const auto err = dir / "stderr.txt";
    // XDG_DATA_HOME sends the process to this case's folder and the display variables are emptied.
    // The quotes keep paths with blanks in one piece.
    const auto command = "XDG_DATA_HOME='" + (dir / "xdg").string() + "' DISPLAY= WAYLAND_DISPLAY= '" +
                         std::string(BROLVEK_BINARY_DIR) + "/brolvek' >/dev/null 2>'" + err.string() + "'";
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not an exit code. WEXITSTATUS has a meaning only after
    // WIFEXITED holds.
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.name;
    std::stringstream text;
    text << std::ifstream(err).rdbuf();
    // Only the start of the message is fixed; the system's own wording follows it.
    EXPECT_NE(text.str().find(c.message), std::string::npos) << c.name << ": " << text.str();
  }
}

TEST(Setup, ExecutablePausesJobsThatWereRunningWhenItLastEnded) {
  const test_support::TempDir work("brolvek-setup");
  const auto& base = work.path();
  const auto data = base / "xdg" / "com.dasko.brolvek";
  seed_interrupted_jobs(data);
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + (base / "xdg").string(), "DISPLAY=", "WAYLAND_DISPLAY="};
  const std::vector<std::string> argv = {std::string(BROLVEK_BINARY_DIR) + "/brolvek"};

  for (const char* run : {"first", "second"}) {
    // Each run logs to its own file, so the second log can't contain the first run's line.
    auto app = test_support::spawn_app(argv, env, base / (std::string(run) + ".err"));
    // The URL shows that startup is over; stopping earlier could end the process before it had
    // paused anything.
    ASSERT_TRUE(test_support::wait_for_url(app, std::chrono::seconds(30)))
        << run << ": " << test_support::read_file(app.err_file);
    const int status = test_support::stop_app(app);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run << " status " << status << " " << test_support::read_file(app.err_file);
    const auto log = test_support::read_file(app.err_file);
    if (std::string(run) == "first") {
      EXPECT_NE(log.find("startup: flagged 2 interrupted job(s) for resume"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("startup: flagged"), std::string::npos) << log;  // nothing left to pause
    }
  }
  auto db = db::Db::open(data / "brolvek.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(status_of(*db, "a"), "paused");
  EXPECT_EQ(status_of(*db, "b"), "paused");
  EXPECT_EQ(status_of(*db, "c"), "completed");
  // status_of takes the lock itself, so this test takes its own only after those calls.
  auto conn = db->lock();
  const auto touched = conn.query_one("SELECT updated_at > '2000-01-01 00:00:00' FROM job WHERE id = 'a'",
                                      [](const db::Statement& r) { return r.boolean(0); });
  ASSERT_TRUE(touched);
  // Job a was seeded with the year 2000, so a later time proves that pausing also renewed
  // updated_at.
  EXPECT_TRUE(*touched);
}
