// Which local files the page may load through the file route.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "db/db.hpp"
#include "app/state.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMp4Head("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "isomiso2mp41", 28);

struct Scope {
  test_support::TempDir work{"brolvek-file-scope"};
  fs::path base;
  fs::path data_dir;
  fs::path outside;
  app::App app;

  Scope() {
    base = work.path();
    data_dir = base / "data" / "com.dasko.brolvek";
    outside = base / "elsewhere";
    fs::create_directories(data_dir / "clips");
    fs::create_directories(outside / "picked");
    base = fs::canonical(base);
    data_dir = fs::canonical(data_dir);
    outside = fs::canonical(outside);
    app.data_dir = data_dir;
    auto db = db::Db::open(data_dir / "brolvek.db");
    EXPECT_TRUE(db);
    app.db.emplace(std::move(*db));
    app::open_gate(app);
  }

  fs::path file(const fs::path& path, std::string_view content = "bytes") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // A file whose first bytes are those of an MP4 video.
  fs::path media(const fs::path& path) { return file(path, kMp4Head); }
  void add_video(const std::string& id, const std::string& type, const std::string& source,
                 const std::string& local = "") {
    auto conn = app.db->lock();
    ASSERT_TRUE(conn.execute("INSERT INTO video (id, title, source_type, source_path, local_path) "
                             "VALUES (?1, 't', ?2, ?3, NULLIF(?4, ''))",
                             id, type, source, local));
  }
  // What the server asks: the path as requested, then where it really lies.
  bool allowed(const fs::path& requested) {
    std::error_code ec;
    const auto canonical = fs::canonical(requested, ec);
    if (ec) return false;
    return app::file_allowed(app, requested.lexically_normal(), canonical);
  }
};

}  // namespace

TEST(FileScope, DataDirectoryButNoSymlinkOutOfIt) {
  Scope s;
  const auto clip = s.file(s.data_dir / "clips" / "a.mp4");
  const auto secret = s.file(s.outside / "secret.txt");
  fs::create_symlink(secret, s.data_dir / "clips" / "escape.mp4");
  fs::create_directory_symlink(s.outside, s.data_dir / "linked-dir");

  EXPECT_TRUE(s.allowed(clip));
  EXPECT_FALSE(s.allowed(secret));
  EXPECT_FALSE(s.allowed(s.data_dir / "clips" / "escape.mp4"));
  EXPECT_FALSE(s.allowed(s.data_dir / "linked-dir" / "secret.txt"));
  EXPECT_FALSE(s.allowed(s.data_dir / ".." / ".." / "elsewhere" / "secret.txt"));
  // A sibling whose name merely starts with the data directory's name.
  fs::create_directories(s.data_dir.string() + "-other");
  EXPECT_FALSE(s.allowed(s.file(s.data_dir.string() + "-other/x.mp4")));
}

TEST(FileScope, InsideTheDataDirectoryOnlyTheMediaFolders) {
  Scope s;
  for (const auto* served : {"clips/v1/c1.mp4", "artifacts/v1/transcript.json", "cache/proxies/v1.mp4",
                             "cache/media/v1.webm", "cache/masters/v1.mp4", "cache/filmstrips/v1/0.jpg",
                             "library/song.mp3", "fonts/a.ttf", "logos/logo.png", "assets/images/a.jpg",
                             "assets/songs/b.mp3", "assets/footage/c.mp4", "assets/sfx/d.wav", "assets/fonts/e.ttf"}) {
    EXPECT_TRUE(s.allowed(s.file(s.data_dir / served))) << served;
  }
  // The key that unseals the stored API key, the database and its journal, the
  // web view's storage, tools, models, logs and anything else.
  for (const auto* refused : {"brolvek.key", "brolvek.db", "brolvek.db-wal", "brolvek.db-shm", ".brolvek.key.Ab12Cd",
                              "webview/localstorage/http_127.0.0.1_1420.localstorage", "logs/brolvek.log",
                              "assets/bin/ffmpeg", "assets/models/face.onnx", "cache/audio/v1.wav", "other.mp4",
                              "clipsx/a.mp4"}) {
    const auto path = s.data_dir / refused;
    if (!fs::exists(path)) s.file(path);  // the open database's own files stay as they are
    EXPECT_FALSE(s.allowed(path)) << refused;
  }
  // Neither a chosen folder that holds the data directory nor a stored source
  // path opens the rest of it.
  app::allow_chosen(s.app, s.base);
  app::allow_chosen(s.app, s.data_dir / "brolvek.key");
  s.add_video("v1", "file", (s.data_dir / "brolvek.key").string());
  s.add_video("v2", "url", "https://example.com/v", (s.data_dir / "brolvek.db").string());
  EXPECT_FALSE(s.allowed(s.data_dir / "brolvek.key"));
  EXPECT_FALSE(s.allowed(s.data_dir / "brolvek.db"));
  EXPECT_TRUE(s.allowed(s.file(s.outside / "in-chosen-folder.txt")));
}

TEST(FileScope, PathsChosenThisRun) {
  Scope s;
  const auto picked = s.file(s.outside / "picked" / "source.mp4");
  const auto sibling = s.file(s.outside / "not-picked.mp4");
  const auto in_folder = s.file(s.outside / "picked" / "later.mp4");
  EXPECT_FALSE(s.allowed(picked));

  app::allow_chosen(s.app, picked);
  EXPECT_TRUE(s.allowed(picked));
  EXPECT_FALSE(s.allowed(in_folder));
  EXPECT_FALSE(s.allowed(sibling));

  // A chosen folder (the download destination) admits what lies below it.
  app::allow_chosen(s.app, s.outside / "picked");
  EXPECT_TRUE(s.allowed(in_folder));
  EXPECT_FALSE(s.allowed(sibling));
}

TEST(FileScope, SourcesOfStoredVideos) {
  Scope s;
  const auto source = s.media(s.outside / "talk.mp4");
  const auto copy = s.media(s.outside / "download.mp4");
  const auto url_named = s.media(s.outside / "url-named.mp4");
  const auto unrelated = s.media(s.outside / "unrelated.mp4");
  const auto target = s.media(s.outside / "target.mp4");
  // Any path can be stored as a source: it admits audio and video only.
  const auto private_file = s.file(s.outside / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----");
  const auto named_like_video = s.file(s.outside / "notes.mp4", "plain text");
  s.add_video("v5", "file", private_file.string());
  s.add_video("v6", "file", named_like_video.string());
  EXPECT_FALSE(s.allowed(private_file));
  EXPECT_FALSE(s.allowed(named_like_video));
  fs::create_symlink(target, s.outside / "shortcut.mp4");
  s.add_video("v1", "file", source.string());
  s.add_video("v2", "url", "https://example.com/watch?v=1", copy.string());
  s.add_video("v3", "url", url_named.string());  // a link's address is never a file to serve
  s.add_video("v4", "file", (s.outside / "shortcut.mp4").string());

  EXPECT_TRUE(s.allowed(source));
  EXPECT_TRUE(s.allowed(copy));
  EXPECT_FALSE(s.allowed(url_named));
  EXPECT_FALSE(s.allowed(unrelated));
  // The stored path is a link: it is served by the name stored, which is
  // what the page asks for, and not by its target's own name.
  EXPECT_TRUE(s.allowed(s.outside / "shortcut.mp4"));
  EXPECT_FALSE(s.allowed(target));

  // Deleting the video takes its file out of the scope.
  {
    auto conn = s.app.db->lock();
    ASSERT_TRUE(conn.execute("DELETE FROM video WHERE id = 'v1'"));
  }
  EXPECT_FALSE(s.allowed(source));
}
