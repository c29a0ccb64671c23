/*
 * Checks what startup does to a data directory: it opens the database there, turns jobs still
 * marked running into paused ones, and sets the artifacts root. Two tests call lib::setup in this
 * process and look at the App it filled in or the error it returned. The last one runs the built
 * program through a shell, since an exit code and a message on stderr can only be seen from
 * outside. Each test works in its own temporary directory and removes it at the end.
 */
#include "lib/setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/artifacts.hpp"
#include "db/db.hpp"

namespace fs = std::filesystem;

namespace {

// Only clears and names the path; callers create what they need. The process id keeps parallel
// runs apart.
fs::path fresh_dir(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("brolvek-setup-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  return dir;
}

// A missing job reads as "?", so it shows up as a failed comparison.
std::string status_of(db::Db& db, const std::string& id) {
  auto conn = db.lock();
  return conn.query_one("SELECT status FROM job WHERE id = ?1", [](const db::Statement& r) { return r.text(0); }, id)
      .value_or("?");
}

}  // namespace

TEST(Setup, OpensTheDatabaseAndPausesJobsLeftRunning) {
  const auto dir = fresh_dir("resume") / "com.dasko.brolvek";
  fs::create_directories(dir);
  {
    // What a process that died during two runs leaves behind.
    auto db = db::Db::open(dir / "brolvek.db");
    ASSERT_TRUE(db);
    // The connection and the database both end with this block, before setup opens the same file.
    auto conn = db->lock();
    ASSERT_TRUE(conn.exec_batch(
        "INSERT INTO video (id, title, source_type, source_path) VALUES ('v', 'V', 'file', '/v.mp4');"
        "INSERT INTO job (id, video_id, pipeline_config, status) VALUES ('a', 'v', '{}', 'running');"
        "INSERT INTO job (id, video_id, pipeline_config, status) VALUES ('b', 'v', '{}', 'running');"
        "INSERT INTO job (id, video_id, pipeline_config, status) VALUES ('c', 'v', '{}', 'completed');"));
  }
  lib::App app;
  app.data_dir = dir;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(lib::setup(app));
  const auto log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(app.db);
  EXPECT_EQ(status_of(*app.db, "a"), "paused");
  EXPECT_EQ(status_of(*app.db, "b"), "paused");
  EXPECT_EQ(status_of(*app.db, "c"), "completed");
  EXPECT_NE(log.find("startup: flagged 2 interrupted job(s) for resume"), std::string::npos) << log;
  // The roots are published, not created.
  EXPECT_EQ(config::artifacts::root(), dir / "artifacts");
  EXPECT_FALSE(fs::exists(dir / "artifacts"));
  fs::remove_all(dir.parent_path());
}

TEST(Setup, UncreatableDataDirectoryFailsTheHook) {
  const auto base = fresh_dir("blocked");
  fs::create_directories(base);
  // A path that runs through a regular file cannot be created whatever the user's rights, so this
  // fails for root too.
  std::ofstream(base / "file") << "x";
  lib::App app;
  app.data_dir = base / "file" / "com.dasko.brolvek";
  const auto done = lib::setup(app);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, error::ErrorKind::Io);
  EXPECT_FALSE(app.db);
  fs::remove_all(base);
}

TEST(Setup, ProcessStopsWithTheMessageWhenTheDataDirectoryCannotBeMade) {
  const auto base = fresh_dir("exe");
  fs::create_directories(base);
  std::ofstream(base / "file") << "x";
  const auto err = base / "stderr.txt";
  const auto command = "XDG_DATA_HOME='" + (base / "file").string() + "' DISPLAY= WAYLAND_DISPLAY= '" +
                       std::string(BROLVEK_BINARY_DIR) + "/brolvek' >/dev/null 2>'" + err.string() + "'";
  const int status = std::system(command.c_str());
  // std::system returns a wait status, not an exit code; WEXITSTATUS means something only after a
  // normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::stringstream text;
  text << std::ifstream(err).rdbuf();
  EXPECT_NE(text.str().find("failed to setup app: IO error: "), std::string::npos) << text.str();
  fs::remove_all(base);
}
