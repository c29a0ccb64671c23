/*
 * Pins how failures are sorted into what the user is told: a message key, sometimes with
 * parameters, and a support flag. Most tests are tables of an input beside its expected message,
 * run through expect_table or a local loop, and some call the text and code classifiers directly.
 * The database tests provoke real SQLite errors in a temporary directory and pass their codes and
 * text on to the classifier. Many rows hold two clues at once, so the tables also fix which rule
 * wins; reordering rules in the classifier can break a row without touching its own rule.
 */
#include "error/error.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <fcntl.h>

#include <sqlite3.h>

namespace {

using error::AppError;
using error::ErrorKind;
using error::Platform;
using error::UserMessage;

// Builds an expected message that has no parameters. Messages with a file name, status or model
// are put together with i18n::with at the place of use.
UserMessage plain(const char* key, bool support) { return UserMessage{i18n::msg(key), support}; }

struct Case {
  AppError error;
  UserMessage expected;
};

// EXPECT keeps the loop going after a mismatch, so one run reports each wrong row. The display
// text is printed to tell the rows apart.
void expect_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(error::classify(c.error), c.expected) << error::display(c.error);
  }
}

// Text is matched without regard to case, and the number after "os error" is compared as a whole.
// "os error 280" and "os error 13000" begin with 28 and 13 but match nothing, while "(os error 28"
// still counts without its closing bracket. The twenty-digit number is too large for 64 bits and
// must simply give no match. Code 112 is a full disk on Windows but a host that is down here, so
// it stays unclassified.
TEST(ClassifyIoText, LinuxTable) {
  struct Row {
    const char* text;
    // An empty key means the classifier must return nothing, which leaves the choice of message to
    // its caller.
    std::optional<const char*> key;
  };
  const Row rows[] = {
      {"aborted: interrupted", "error.common.stopped"},
      {"Operation CANCELLED by user", "error.common.stopped"},
      {"download canceled", "error.common.stopped"},
      {"registry is shutting down", "error.common.stopped"},
      {"write failed: No space left on device (os error 28)", "error.common.diskFull"},
      {"Not enough space on the volume", "error.common.diskFull"},
      {"DISK FULL", "error.common.diskFull"},
      {"Disk quota exceeded (os error 122)", "error.common.diskFull"},
      {"open: Permission denied (os error 13)", "error.common.permission"},
      {"Access is denied.", "error.common.permission"},
      {"Operation not permitted (os error 1)", "error.common.permission"},
      {"Read-only file system (os error 30)", "error.common.permission"},
      {"Input/output error (os error 5)", std::nullopt},
      {"Host is down (os error 112)", std::nullopt},
      {"Network unreachable (os error 101)", std::nullopt},
      {"something (os error 130)", std::nullopt},
      {"x (os error 280)", std::nullopt},
      {"x (os error 13000)", std::nullopt},
      {"x (os error 99999999999999999999)", std::nullopt},
      {"x (os error 28", "error.common.diskFull"},
      {"plain failure", std::nullopt},
  };
  for (const auto& row : rows) {
    auto result = error::classify_io_failure(row.text, Platform::Linux);
    if (!row.key) {
      EXPECT_FALSE(result) << row.text;
      // There is no result to dereference in this row, so the checks below must be skipped.
      continue;
    }
    // ASSERT stops the test here because the next line dereferences the result.
    ASSERT_TRUE(result) << row.text;
    EXPECT_EQ(*result, plain(*row.key, false)) << row.text;
  }
}

// The same numbers are judged by another table: 5 is a permission failure and 112 a full disk,
// while 1 and 122 mean nothing. Codes 28 and 13 still count in text. The rows with 50, 130, 280
// and 1120 begin with a known code and guard against matching by prefix.
TEST(ClassifyIoText, WindowsTable) {
  struct Row {
    const char* text;
    std::optional<const char*> key;
  };
  const Row rows[] = {
      {"There is not enough space on the disk. (os error 112)", "error.common.diskFull"},
      {"x (os error 28)", "error.common.diskFull"},
      {"Access is denied. (os error 5)", "error.common.permission"},
      {"x (os error 13)", "error.common.permission"},
      {"x (os error 50)", std::nullopt},
      {"x (os error 130)", std::nullopt},
      {"x (os error 1)", std::nullopt},
      {"x (os error 122)", std::nullopt},
      {"x (os error 280)", std::nullopt},
      {"x (os error 1120)", std::nullopt},
  };
  for (const auto& row : rows) {
    // The platform is an argument and not taken from the build, so the Windows rules can be tested
    // on any host.
    auto result = error::classify_io_failure(row.text, Platform::Windows);
    if (!row.key) {
      EXPECT_FALSE(result) << row.text;
      continue;
    }
    ASSERT_TRUE(result) << row.text;
    EXPECT_EQ(*result, plain(*row.key, false)) << row.text;
  }
}

TEST(ClassifyIoText, UnicodeLowerCasing) {
  // The KELVIN SIGN lower-cases to an ASCII k, so "DIS\u212A FULL" reads as "disk full".
  EXPECT_EQ(error::classify_io_failure("PERMISSION DENIED", Platform::Linux), plain("error.common.permission", false));
  // The bytes E2 84 AA are that one character in UTF-8. Lowering only ASCII letters would leave
  // them as they are, and "disk full" would not be found.
  EXPECT_EQ(error::classify_io_failure("DIS\xE2\x84\xAA FULL", Platform::Linux), plain("error.common.diskFull", false));
}

// The kind and the disk-full answer come from two separate functions and need not agree. Windows
// code 28 has kind Other yet counts as a full disk, while 112 and 39 are StorageFull and also
// count as full. Windows code 13 is Other here although the text classifier reads "os error 13" as
// a permission failure, so one table can't stand in for the other.
TEST(IoCodes, PerPlatformTables) {
  using error::IoKind;
  struct Row {
    Platform platform;
    int code;
    IoKind kind;
    bool disk_full;
  };
  // Linux rows can use the errno names because the test is built against that platform's header.
  // Windows rows need bare numbers, since the same names would give Linux values.
  const Row rows[] = {
      {Platform::Linux, ENOENT, IoKind::NotFound, false},
      {Platform::Linux, EACCES, IoKind::PermissionDenied, false},
      {Platform::Linux, EPERM, IoKind::PermissionDenied, false},
      {Platform::Linux, EROFS, IoKind::PermissionDenied, false},
      {Platform::Linux, ENOSPC, IoKind::StorageFull, true},
      {Platform::Linux, EDQUOT, IoKind::StorageFull, true},
      {Platform::Linux, EIO, IoKind::Other, false},
      {Platform::Linux, 39, IoKind::Other, false},   // ENOTEMPTY here, not a full disk
      {Platform::Linux, 112, IoKind::Other, false},  // EHOSTDOWN here
      {Platform::Windows, 2, IoKind::NotFound, false},
      {Platform::Windows, 3, IoKind::NotFound, false},
      {Platform::Windows, 5, IoKind::PermissionDenied, false},
      {Platform::Windows, 112, IoKind::StorageFull, true},
      {Platform::Windows, 39, IoKind::StorageFull, true},
      {Platform::Windows, 28, IoKind::Other, true},
      {Platform::Windows, 13, IoKind::Other, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(error::io_kind(row.platform, row.code), row.kind) << row.code;
    EXPECT_EQ(error::is_disk_full_code(row.platform, row.code), row.disk_full) << row.code;
  }
}

// A full disk and a refused permission share their messages with other kinds of failure and leave
// the support flag off. A missing file and an unknown code such as EIO get messages of their own
// with the flag on. An I/O failure with code 0 has only its text to go by, and this text matches
// no rule, so it ends in the general I/O message.
TEST(Classify, IoArms) {
  expect_table({
      {error::io_errno(ENOSPC), plain("error.common.diskFull", false)},
      {error::io_errno(EDQUOT), plain("error.common.diskFull", false)},
      {error::io_errno(ENOENT), plain("error.io.missingFile", true)},
      {error::io_errno(EACCES), plain("error.common.permission", false)},
      {error::io_errno(EPERM), plain("error.common.permission", false)},
      {error::io_errno(EROFS), plain("error.common.permission", false)},
      {error::io_errno(EIO), plain("error.io.failed", true)},
      {error::io({0, "guarded child already reaped"}), plain("error.io.failed", true)},
  });
}

TEST(Classify, WriteToDevFullIsDiskFull) {
  // This Linux device can be opened for writing, but writes to it fail with ENOSPC, so a full disk
  // can be had without filling one.
  int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  const char byte = 'x';
  ASSERT_EQ(::write(fd, &byte, 1), -1);
  // The code is saved before close, which may set errno itself.
  const int code = errno;
  ::close(fd);
  auto failure = error::io_errno(code);
  EXPECT_EQ(error::classify(failure), plain("error.common.diskFull", false));
  // The display text carries the code, so text-based arms see it too.
  EXPECT_EQ(error::classify(error::ffmpeg(error::display(failure))), plain("error.common.diskFull", false));
}

// ---- Database failures from real SQLite errors ----

class SqliteFixture : public ::testing::Test {
 protected:
  // The reference below is bound to this object's path, and members are initialised in the order
  // they are declared. TempDir therefore has to stay first.
  test_support::TempDir work{"brolvek-classify"};
  const std::filesystem::path& dir = work.path();

  // Call this before sqlite3_close and before another call on the same connection: the codes and
  // the text belong to the connection and describe its latest failure.
  static error::DbFailure failure_of(sqlite3* db) {
    // The low byte of a SQLite result is the primary code and the higher bits refine it.
    // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF gives 5, which is SQLITE_BUSY. The flag is false
    // because SQLite itself reported the failure; DbArms sets it for a query that returned no
    // rows.
    return error::DbFailure{sqlite3_errcode(db) & 0xFF, sqlite3_extended_errcode(db), false, sqlite3_errmsg(db)};
  }
  // The result of the open is left unread on purpose of the callers: a failed open normally still
  // yields a handle, which holds the error and has to be closed. MissingDirectoryCannotOpen reads
  // its failure from such a handle.
  static sqlite3* open(const std::filesystem::path& path, int flags) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    return db;
  }
};

TEST_F(SqliteFixture, GarbageFileIsCorrupt) {
  auto path = dir / "garbage.db";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // SQLite opens the file. The content lacks the header that a database starts with.
  std::ofstream(path) << std::string(4096, 'z');
  sqlite3* db = open(path, SQLITE_OPEN_READWRITE);
  // SQLite reads the file only when a statement needs it, so the bad header shows up in this query
  // and not in the open.
  ASSERT_NE(sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
  auto failure = failure_of(db);
  sqlite3_close(db);
  EXPECT_EQ(failure.code, SQLITE_NOTADB);
  EXPECT_EQ(error::classify(error::db(failure)), plain("error.db.corrupt", true));
}

TEST_F(SqliteFixture, SecondWriterIsBusy) {
  auto path = dir / "busy.db";
  sqlite3* first = open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // BEGIN EXCLUSIVE without a COMMIT keeps the lock held by the first connection while the second
  // one tries to write.
  ASSERT_EQ(sqlite3_exec(first, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3* second = open(path, SQLITE_OPEN_READWRITE);
  // No busy timeout is set on this connection, so the insert fails at once and does not wait for
  // the lock.
  ASSERT_NE(sqlite3_exec(second, "INSERT INTO t VALUES(2)", nullptr, nullptr, nullptr), SQLITE_OK);
  auto failure = failure_of(second);
  sqlite3_close(second);
  // The failure has been captured by now, so the lock can go: the open transaction is rolled back
  // before its connection is closed.
  sqlite3_exec(first, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(first);
  EXPECT_EQ(failure.code, SQLITE_BUSY);
  EXPECT_EQ(error::classify(error::db(failure)), plain("error.db.busy", false));
}

TEST_F(SqliteFixture, ReadOnlyDatabaseIsPermission) {
  auto path = dir / "readonly.db";
  // A read-only open does not create a file, so the database and its table are made first through
  // a writable connection. The later insert can then fail only for want of write access, not for a
  // missing table.
  sqlite3* setup = open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_EQ(sqlite3_exec(setup, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(setup);
  sqlite3* db = open(path, SQLITE_OPEN_READONLY);
  ASSERT_NE(sqlite3_exec(db, "INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr), SQLITE_OK);
  auto failure = failure_of(db);
  sqlite3_close(db);
  EXPECT_EQ(failure.code, SQLITE_READONLY);
  EXPECT_EQ(error::classify(error::db(failure)), plain("error.common.permission", false));
}

TEST_F(SqliteFixture, MissingDirectoryCannotOpen) {
  // SQLITE_OPEN_CREATE makes the database file but not the folder above it, so the open itself
  // fails and no statement is needed.
  sqlite3* db = open(dir / "no-such-dir" / "x.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  auto failure = failure_of(db);
  sqlite3_close(db);
  EXPECT_EQ(failure.code, SQLITE_CANTOPEN);
  // A database that can't be opened is reported with the permission message, the same one that a
  // read-only database gets.
  EXPECT_EQ(error::classify(error::db(failure)), plain("error.common.permission", false));
}

// A constraint failure is split by its extended code: a broken foreign key means that something
// referred to is gone and reads as a missing item, while a unique violation is a general database
// failure with the support flag. The no-rows flag decides even though its code is 0. The
// BUSY_SNAPSHOT row puts the extended value into the primary field as well, and must still count
// as busy.
TEST(Classify, DbArms) {
  expect_table({
      {error::db({SQLITE_PERM, 0, false, ""}), plain("error.common.permission", false)},
      {error::db({SQLITE_LOCKED, SQLITE_LOCKED_SHAREDCACHE, false, ""}), plain("error.db.busy", false)},
      {error::db({SQLITE_CORRUPT, 0, false, ""}), plain("error.db.corrupt", true)},
      {error::db({SQLITE_FULL, 0, false, ""}), plain("error.common.diskFull", false)},
      {error::db({SQLITE_BUSY_SNAPSHOT, SQLITE_BUSY_SNAPSHOT, false, ""}), plain("error.db.busy", false)},
      {error::db({0, 0, true, "Query returned no rows"}), plain("error.notFound.item", false)},
      {error::db({SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_UNIQUE, false, ""}), plain("error.db.failed", true)},
      {error::db({SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_FOREIGNKEY, false, "FOREIGN KEY constraint failed"}),
       plain("error.notFound.item", false)},
      {error::db({0, 0, false, "statement misuse"}), plain("error.db.failed", true)},
  });
}

// The wording before the identifier picks the message, and it has to match in full and in case.
// "Clip not found: 42" gives the clip message, while "clip not found: 42" and "Clips not found:
// 42" fall back to the general item message, as does an empty text.
TEST(Classify, NotFoundArms) {
  // Only the last part of the path is shown to the user. Backslash and slash both separate, so
  // "C:\media\a b.mp4" gives "a b.mp4" on Linux too. A path without a separator is kept whole, and
  // one that ends in a slash leaves an empty name.
  auto file = [](const char* name) {
    return UserMessage{i18n::with(i18n::msg("error.notFound.file"), "file", name), false};
  };
  expect_table({
      {error::not_found("File not found: C:\\media\\a b.mp4"), file("a b.mp4")},
      {error::not_found("File not found: /home/me/clips/x.mp4"), file("x.mp4")},
      {error::not_found("File not found: plain.mp4"), file("plain.mp4")},
      {error::not_found("File not found: /home/me/"), file("")},
      {error::not_found("no prior clip job for video v1"), plain("error.rerun.noPriorRun", false)},
      {error::not_found("no rendered file for clip c1"), plain("error.clipDownload.noFile", false)},
      {error::not_found("no preview file for video v1"), plain("error.editor.previewMissing", false)},
      {error::not_found("no waveform artifact for video v1"), plain("error.editor.waveformMissing", false)},
      {error::not_found("support attachment unreadable: x"), plain("error.support.attachmentUnreadable", false)},
      {error::not_found("Job not found: 1"), plain("error.notFound.job", false)},
      {error::not_found("Clip not found: 42"), plain("error.notFound.clip", false)},
      {error::not_found("Video not found: 1"), plain("error.notFound.video", false)},
      {error::not_found("Asset not found: 1"), plain("error.notFound.asset", false)},
      {error::not_found("Transcript not found: 1"), plain("error.notFound.transcript", false)},
      {error::not_found("Style preset not found: 1"), plain("error.notFound.stylePreset", false)},
      {error::not_found("Config preset not found: 1"), plain("error.notFound.configPreset", false)},
      {error::not_found("Prompt preset not found: 1"), plain("error.notFound.promptPreset", false)},
      {error::not_found("clip not found: 42"), plain("error.notFound.item", false)},
      {error::not_found("Clips not found: 42"), plain("error.notFound.item", false)},
      {error::not_found("file not found: x"), plain("error.notFound.item", false)},
      {error::not_found(""), plain("error.notFound.item", false)},
  });
}

TEST(Classify, FixedArms) {
  // Busy and invalid-input errors already carry the message meant for the user, so classification
  // has to hand it back unchanged, parameters included, with the support flag off. Here the name
  // limit of 100 must survive as "max".
  auto busy = i18n::msg("error.busy.anotherJob");
  auto invalid = i18n::with(i18n::msg("error.transcript.nameTooLong"), "max", 100);
  // Kinds with a fixed message are not all blind to their text. An internal error that mentions
  // "interrupted" becomes the stopped message, and an ffprobe error with "os error 2" means that
  // the tool is missing and not that the media can't be read.
  expect_table({
      {error::migration("x"), plain("error.db.migration", true)},
      {error::busy(busy), UserMessage{busy, false}},
      {error::invalid_input(invalid), UserMessage{invalid, false}},
      {error::json("x"), plain("error.data.unreadable", true)},
      {error::no_video_stream(), plain("error.media.noVideoStream", false)},
      {error::no_audio_stream(), plain("error.media.noAudioStream", false)},
      {error::asset_integrity("sha mismatch"), plain("error.assets.damaged", true)},
      {error::ffprobe("Failed to run ffprobe: No such file or directory (os error 2)"),
       plain("error.common.missingTools", false)},
      {error::ffprobe("moov atom not found"), plain("error.ffprobe.unreadable", false)},
      {error::internal("worker interrupted"), plain("error.common.stopped", false)},
      {error::internal("bug"), plain("error.internal", true)},
  });
}

// The order of the rules matters here. "Interrupted; file looks Corrupt" is a stop and not a
// damaged file, and "h264_nvenc: moov atom not found" is damaged input although it names an
// encoder. The same "No such file or directory" is split by the path before it: a.wav is missing
// work, while /home/me/Gone/Hook.part.mp4 points to the output folder.
TEST(Classify, FfmpegArms) {
  expect_table({
      {error::ffmpeg("Interrupted; file looks Corrupt"), plain("error.common.stopped", false)},
      {error::ffmpeg("av_interleaved_write_frame(): No space left on device"), plain("error.common.diskFull", false)},
      {error::ffmpeg("Invalid data found when processing input"), plain("error.ffmpeg.damaged", false)},
      {error::ffmpeg("h264_nvenc: moov atom not found"), plain("error.ffmpeg.damaged", false)},
      {error::ffmpeg("Could not find codec parameters for stream 0"), plain("error.ffmpeg.damaged", false)},
      {error::ffmpeg("a.wav: No such file or directory"), plain("error.common.missingWork", false)},
      {error::ffmpeg("/home/me/Gone/Hook.part.mp4: No such file or directory"), plain("error.ffmpeg.outputFolder", false)},
      {error::ffmpeg("[h264_nvenc @ 0x1] OpenEncodeSessionEx failed"), plain("error.ffmpeg.encoder", true)},
      {error::ffmpeg("h264_amf init"), plain("error.ffmpeg.encoder", true)},
      {error::ffmpeg("h264_qsv init"), plain("error.ffmpeg.encoder", true)},
      {error::ffmpeg("Error initializing output stream 0:0"), plain("error.ffmpeg.encoder", true)},
      {error::ffmpeg("Cannot load nvcuda.dll"), plain("error.ffmpeg.encoder", true)},
      {error::ffmpeg("Conversion failed!"), plain("error.ffmpeg.failed", true)},
  });
}

// Parameters are cut out of the failure text, so its wording is a contract with the code that
// raises it. "(exit code: 3)" gives the status "exit code: 3", but a startup exit that blames too
// little memory gets the memory message instead. "within 180 seconds" and "in 120s" both yield the
// bare digits, held as a string and not as a number. For a failed install, a full disk or a
// refused permission wins over the message about the missing server.
TEST(Classify, LlamaArms) {
  expect_table({
      {error::llama("cancelled"), plain("error.common.stopped", false)},
      {error::llama("failed to start llama-server: x"), plain("error.common.missingTools", false)},
      {error::llama("model file not on disk"), plain("error.common.missingTools", false)},
      {error::llama("llama-server exited during startup (exit code: 1). The most likely cause is too little memory for "
                    "the requested context"),
       plain("error.llm.outOfMemory", false)},
      {error::llama("llama-server exited during startup (exit code: 3)"),
       {i18n::with(i18n::msg("error.llm.serverStopped"), "status", "exit code: 3"), true}},
      {error::llama("llama-server's answers could not be read: 65 line(s) that are no chat events"),
       plain("error.llm.unreadable", true)},
      // How long the server was given, as its failure says it.
      {error::llama("llama-server did not become ready within 180 seconds"),
       {i18n::with(i18n::msg("error.llm.slowStart"), "seconds", "180"), true}},
      {error::llama("server did not become ready in 120s"), {i18n::with(i18n::msg("error.llm.slowStart"), "seconds", "120"), true}},
      {error::llama("request exceeds the available Context size"), plain("error.llm.contextOverflow", true)},
      {error::llama("connection reset"), plain("error.llm.crashed", true)},
      // The carried server could not be written into the assets.
      {error::llama("could not install llama-server into /a/bin: IO error: write /a/bin/llama-server: No space left on device"),
       plain("error.common.diskFull", false)},
      {error::llama("could not install llama-server into /a/bin: IO error: remove /a/llama-libs: Permission denied"),
       plain("error.common.permission", false)},
  });
  // With no disk or permission clue, the message names the install folder. The folder holds a
  // space, so it has to be read up to the colon and not to the first blank.
  EXPECT_EQ(error::classify(error::llama("could not install llama-server into /a b/bin: IO error: create /a b/bin: Not a directory")),
            (error::UserMessage{i18n::with(i18n::msg("error.llm.missingServer"), "dir", "/a b/bin"), false}));
}

TEST(Classify, ModelFailureForEveryStage) {
  // These factories share one signature, so plain function pointers can pair each with the key its
  // stage must produce.
  const std::pair<AppError (*)(std::string), const char*> stages[] = {
      {error::transcribe, "error.stage.transcribe"}, {error::peaks, "error.stage.peaks"},
      {error::shots, "error.stage.shots"},           {error::faces, "error.stage.faces"},
      {error::active_speaker, "error.stage.activeSpeaker"}, {error::diarize, "error.stage.diarize"},
      {error::detect, "error.stage.detect"},         {error::edit, "error.stage.edit"},
      {error::score, "error.stage.score"},           {error::render, "error.stage.render"},
  };
  for (const auto& [make, key] : stages) {
    // Text that matches no rule falls back to the key of the stage itself.
    EXPECT_EQ(error::classify(make("odd failure")), plain(key, true)) << key;
    // Text that points at the graphics device picks the ".gpu" variant, so "error.stage.faces"
    // becomes "error.stage.faces.gpu". The joined string is a temporary, but it outlives the call
    // to plain that reads its pointer.
    EXPECT_EQ(error::classify(make("DirectML device lost")), plain((std::string(key) + ".gpu").c_str(), true)) << key;
  }
}

// Faces stands in for each stage, since the kind only supplies the fallback key in these rows. "os
// error 2" alone proves nothing: it means missing tools next to "failed to run", missing work next
// to "transcript not found", and the plain stage failure otherwise. Codes 22 and 24 start with the
// same digit and must not be taken for 2.
TEST(Classify, ModelFailureArms) {
  struct Row {
    const char* text;
    const char* key;
    bool support;
  };
  const Row rows[] = {
      {"aborted: interrupted", "error.common.stopped", false},
      {"Failed to load model face.onnx", "error.common.missingTools", false},
      {"model at /x is unusable", "error.common.missingTools", false},
      {"model has no output", "error.common.missingTools", false},
      {"failed to run extractor: (os error 2)", "error.common.missingTools", false},
      {"os error 2 while reading", "error.stage.faces", true},
      {"os error 2: transcript not found", "error.common.missingWork", false},
      {"failed to run extractor: Invalid argument (os error 22)", "error.stage.faces", true},
      {"failed to run extractor: Too many open files (os error 24)", "error.stage.faces", true},
      {"faces artifact missing", "error.common.missingWork", false},
      {"audio wav missing", "error.common.missingWork", false},
      {"proxy is missing", "error.common.missingWork", false},
      {"no transcript \xE2\x80\x94 run transcribe first", "error.common.missingWork", false},
      {"CUDA error 700", "error.stage.faces.gpu", true},
      {"onnxruntime: bad alloc", "error.stage.faces.gpu", true},
      {"CoreML compile", "error.stage.faces.gpu", true},
      {"vulkan device", "error.stage.faces.gpu", true},
      {"tensor shape mismatch", "error.stage.faces", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(error::classify_model_failure(row.text, ErrorKind::Faces), plain(row.key, row.support)) << row.text;
  }
}

// The support flag and the retry answer are independent. An unknown failure sets both, a network
// failure is worth a retry but sets no support flag, and a private video gets neither.
TEST(Classify, YtDlpTable) {
  struct Row {
    const char* text;
    const char* key;
    bool support;
    bool retry;
  };
  // Several rows share words and guard the order of the rules. Both "Sign in to confirm" texts
  // must reach the bot or age message and not the general sign-in one. "not available" means a
  // blocked country in one row and a changed site in another. "os error 2 then os error 24" must
  // still find the 2, although the 24 after it would not count on its own.
  const Row rows[] = {
      {"download interrupted", "error.common.stopped", false, false},
      {"No space left on device", "error.common.diskFull", false, false},
      {"failed to run yt-dlp: x", "error.common.missingTools", false, false},
      {"spawn: os error 2", "error.common.missingTools", false, false},
      {"spawn: Invalid argument (os error 22)", "error.link.failed", true, true},
      {"read: Too many open files (os error 24)", "error.link.failed", true, true},
      {"os error 2 then os error 24", "error.common.missingTools", false, false},
      {"Failed to resolve 'www.youtube.com'", "error.link.unreachable", false, true},
      {"[Errno -2] Name or service not known", "error.link.unreachable", false, true},
      {"Sign in to confirm you're not a bot", "error.link.botCheck", false, false},
      {"Sign in to confirm your age", "error.link.ageRestricted", false, false},
      {"This video may be inappropriate for some users", "error.link.ageRestricted", false, false},
      {"ERROR: Private video", "error.link.private", false, false},
      {"Join this channel to get access", "error.link.membersOnly", false, false},
      {"not available in your country", "error.link.geoBlocked", false, false},
      {"This live event will begin in 3 hours", "error.link.notStarted", false, false},
      {"Premieres in 2 days", "error.link.notStarted", false, false},
      {"HTTP Error 429: Too Many Requests", "error.link.rateLimited", false, true},
      {"HTTP Error 403: Forbidden", "error.link.refused", false, false},
      {"Unsupported URL: https://x", "error.link.unsupported", false, false},
      {"'abc' is not a valid URL", "error.link.unsupported", false, false},
      {"Requested format is not available", "error.link.siteChanged", false, false},
      {"nsig extraction failed", "error.link.siteChanged", false, false},
      {"Solving JS challenge failed", "error.link.siteChanged", false, false},
      {"Video unavailable", "error.link.unavailable", false, false},
      {"HTTP Error 404: Not Found", "error.link.unavailable", false, false},
      {"Login required", "error.link.signIn", false, false},
      {"use --cookies-from-browser", "error.link.signIn", false, false},
      {"<urlopen error [Errno 110]>", "error.link.network", false, true},
      {"Read timed out.", "error.link.network", false, true},
      {"SSL: CERTIFICATE_VERIFY_FAILED", "error.link.network", false, true},
      {"something odd", "error.link.failed", true, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(error::classify_ytdlp_failure(row.text), plain(row.key, row.support)) << row.text;
    EXPECT_EQ(error::is_retryable_link_error(row.text), row.retry) << row.text;
    // The full route through an AppError must agree with the direct call, so that neither can
    // drift from this table.
    EXPECT_EQ(error::classify(error::yt_dlp(row.text)), plain(row.key, row.support)) << row.text;
  }
}

// The kind alone decides in this table. Code 0, the empty model and the detail "d" are fillers
// that must not show up in the result. A cancelled request shares the stopped message with the
// other tools.
TEST(Classify, OpenAiEveryKind) {
  using K = error::LlmFailureKind;
  struct Row {
    K kind;
    const char* key;
    bool support;
  };
  const Row rows[] = {
      {K::Billing, "error.openai.billing", false},       {K::BadKey, "error.openai.badKey", false},
      {K::Region, "error.openai.region", false},         {K::UnknownModel, "error.openai.unknownModel", false},
      {K::RateLimited, "error.openai.rateLimited", false}, {K::Rejected, "error.openai.rejected", true},
      {K::ServerTrouble, "error.openai.serverTrouble", false}, {K::Refused, "error.openai.refused", true},
      {K::Truncated, "error.openai.truncated", true},    {K::Incomplete, "error.openai.incomplete", true},
      {K::Failed, "error.openai.failed", true},          {K::StreamEnded, "error.openai.streamEnded", true},
      {K::Unreachable, "error.openai.unreachable", false}, {K::Cancelled, "error.common.stopped", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(error::classify(error::openai({row.kind, 0, ""}, "d")), plain(row.key, row.support)) << row.key;
  }
  // Two kinds carry a value into the message, so they can't go through plain: Http passes its
  // status as a number, and MissingKey passes the model name.
  EXPECT_EQ(error::classify(error::openai({K::Http, 418, ""}, "d")),
            (UserMessage{i18n::with(i18n::msg("error.openai.http"), "status", 418), true}));
  EXPECT_EQ(error::classify(error::openai({K::MissingKey, 0, "gpt-4o"}, "d")),
            (UserMessage{i18n::with(i18n::msg("error.openai.missingKey"), "model", "gpt-4o"), false}));
}

// A rejection from the server is shown word for word only if it reads like a sentence: after
// trimming, it starts with a capital letter and ends in a full stop, exclamation mark or question
// mark. "Ticket is closed" lacks the ending, "ticket is closed." the capital, and "123 failed."
// starts with a digit, so these get the general message with the support flag.
TEST(Classify, ApiArms) {
  using S = error::ServiceError;
  auto rejected = [](const char* message) { return error::api(S{S::Kind::Rejected, "bad_request", message, "{}", std::nullopt}); };
  // The capital may lie outside ASCII: the bytes C3 89 are an accented E in UTF-8. A check on
  // single ASCII bytes would turn that row down.
  auto server = [](const char* text) { return UserMessage{i18n::with(i18n::msg("error.server"), "text", text), false}; };
  expect_table({
      {rejected("  Ticket is closed.  "), server("Ticket is closed.")},
      {rejected("Too many tickets!"), server("Too many tickets!")},
      {rejected("\xC3\x89tat inconnu?"), server("\xC3\x89tat inconnu?")},
      {rejected("ticket is closed."), plain("error.server.failed", true)},
      {rejected("Ticket is closed"), plain("error.server.failed", true)},
      {rejected("   "), plain("error.server.failed", true)},
      {rejected("123 failed."), plain("error.server.failed", true)},
      {error::api(S{S::Kind::Unreachable, "", "connect timeout", "", std::nullopt}), plain("error.server.unreachable", false)},
      {error::api(S{S::Kind::Unusable, "", "", "", 502}), plain("error.server.failed", true)},
  });
}

// A text that is just "cancelled" or "canceled", after trimming and in either case, gets the
// download's own message; the word inside a longer sentence gives the shared stopped message.
// Status codes are told apart: 404 is a refusal, 429 a rate limit and 503 trouble on the server.
// The 429 row also speaks of the connection and must still count as a rate limit.
TEST(Classify, AssetDownloadArms) {
  expect_table({
      {error::asset_download("  CANCELLED "), plain("error.assets.canceled", false)},
      {error::asset_download("Canceled"), plain("error.assets.canceled", false)},
      {error::asset_download("download cancelled by user"), plain("error.common.stopped", false)},
      {error::asset_download("write: No space left on device (os error 28)"), plain("error.common.diskFull", false)},
      {error::asset_download("host refused the request"), plain("error.assets.refused", true)},
      {error::asset_download("server answered 404"), plain("error.assets.refused", true)},
      {error::asset_download("a.bin: the server answered 429. Check your connection and retry \u2014 the download "
                             "continues where it stopped."),
       plain("error.assets.rateLimited", false)},
      {error::asset_download("host did not return a download link"), plain("error.assets.refused", true)},
      {error::asset_download("server answered 503"), plain("error.assets.serverTrouble", false)},
      {error::asset_download("could not reach host"), plain("error.assets.interrupted", false)},
      {error::asset_download("transfer stalled for 30s"), plain("error.assets.interrupted", false)},
      {error::asset_download("DNS lookup"), plain("error.assets.interrupted", false)},
      {error::asset_download("odd"), plain("error.assets.failed", true)},
  });
}

// The step decides whether the text is looked at. "no space left" matters for Download but not for
// Check, and a permission failure matters for Install but not for Signature, where a failed
// verification must not be shown as a disk problem or a refused permission.
TEST(Classify, UpdateArms) {
  using U = error::UpdateStep;
  expect_table({
      {error::update(U::Check, "no space left"), plain("error.update.check", false)},
      {error::update(U::Download, "no space left"), plain("error.common.diskFull", false)},
      {error::update(U::Download, "http 500"), plain("error.update.download", false)},
      {error::update(U::Signature, "permission denied"), plain("error.update.signature", true)},
      {error::update(U::Install, "Permission denied (os error 13)"), plain("error.common.permission", false)},
      {error::update(U::Install, "bad package"), plain("error.update.install", true)},
  });
}

}  // namespace
