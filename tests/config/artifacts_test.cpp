/*
 * Checks the artifact store against real files in a temporary tree: how ids and kinds become
 * paths, how JSON and bytes are written and replaced, what a start-up sweep and the removals
 * delete, and which diarization texts decode. Most tests use a fixture whose setup registers one
 * root for the whole process, so they share that tree and keep apart by using their own video ids,
 * removing what they wrote at the end. An fsync defined here records the path behind each
 * descriptor before passing the call to the kernel, and one test reads that list after a write.
 * Failures are provoked with real conditions, such as a file-size limit or a directory standing
 * where a file belongs.
 */
#include "config/artifacts.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/peaks.hpp"
#include "pipeline/transcribe/model.hpp"
#include "support/temp_dir.hpp"

// Every fsync of this test process, by the path its descriptor names, so a test
// can see what the artifact writer flushed. The call itself goes through.
namespace {
// Guards synced_paths, since an fsync can come from any thread. It is not recursive, so a test
// must not hold it while calling code that may fsync.
std::mutex synced_mutex;
std::vector<std::string> synced_paths;
}  // namespace

// A definition with C linkage in the executable is found before the C library's, so the writer's
// fsync calls land here without the writer knowing about it.
extern "C" int fsync(int fd) {
  // 64 bytes are ample: the prefix has 14 characters and an int at most 11, plus the terminator.
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink does not terminate what it writes, so its return value is the only valid length. On
  // failure it is -1 and nothing is recorded, but the flush below still happens.
  const ssize_t n = ::readlink(link, target, sizeof target);
  if (n > 0) {
    std::lock_guard lock(synced_mutex);
    synced_paths.emplace_back(target, static_cast<std::size_t>(n));
  }
  // The raw system call is needed because calling fsync by name would re-enter this function.
  // syscall also returns -1 and sets errno on failure, so callers see the usual result.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

namespace fs = std::filesystem;
using config::artifacts::ArtifactKind;

// The root is process-wide and set once: one temporary tree per test process.
const fs::path& test_root() {
  // The lambda runs on the first call only, so set_root happens once and before any caller gets
  // the path. A test that never calls this function leaves the root unset.
  static const fs::path root = [] {
    fs::path p = test_support::process_temp_dir("brolvek-artifacts-test");
    config::artifacts::set_root(p);
    return p;
  }();
  return root;
}

// Fixture whose setup makes sure the root is registered before a test body asks for a path.
class Artifacts : public testing::Test {
 protected:
  void SetUp() override { root = test_root(); }
  // Puts content in place without going through the artifact writer, so tests can plant broken
  // files and temporary names. The unnamed stream is closed at the end of its statement, so the
  // content can be read once this returns.
  static void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  fs::path root;
};

// Uses plain TEST because the fixture's setup would register the root, and the death expected here
// depends on it being unset.
TEST(ArtifactsRootless, UsingThePathsBeforeSetRootStops) {
  // The threadsafe style starts the test binary afresh for the child and runs only this test
  // there. A plain fork would inherit a root that an earlier test in the same process had already
  // set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(config::artifacts::video_artifact_path("abc", ArtifactKind::Shots),
               "artifacts root not set");
}

TEST_F(Artifacts, KindsNamePathsAndMapEntries) {
  struct Row {
    ArtifactKind kind;
    const char* key;
    const char* file;
    bool per_job;
  };
  // Key and file name are separate facts: PeaksSummary has the key "peaks_summary" but lives in
  // peaks.json, beside the binary peaks.bin. The last column tells whether the file belongs to a
  // job or to the whole video.
  const std::vector<Row> rows = {
      {ArtifactKind::Transcript, "transcript", "transcript.json", false},
      {ArtifactKind::Shots, "shots", "shots.json", false},
      {ArtifactKind::Faces, "faces", "faces.json", false},
      {ArtifactKind::ActiveSpeaker, "active_speaker", "active_speaker.json", false},
      {ArtifactKind::Diarize, "diarize", "diarize.json", false},
      {ArtifactKind::Peaks, "peaks", "peaks.bin", false},
      {ArtifactKind::PeaksSummary, "peaks_summary", "peaks.json", false},
      {ArtifactKind::Candidates, "candidates", "candidates.json", true},
      {ArtifactKind::EditPlan, "editplan", "editplan.json", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    EXPECT_EQ(config::artifacts::map_key(r.kind), r.key);
    EXPECT_EQ(config::artifacts::file_name(r.kind), r.file);
    EXPECT_EQ(config::artifacts::is_job_kind(r.kind), r.per_job);
  }
  // PeaksSummary is the telling kind here, because a path built from the key would end in
  // peaks_summary.json. The relative forms further down leave out the root.
  EXPECT_EQ(config::artifacts::video_artifact_path("abc", ArtifactKind::PeaksSummary), root / "abc" / "peaks.json");
  EXPECT_EQ(config::artifacts::job_artifact_path("abc", "def", ArtifactKind::Candidates),
            root / "abc" / "jobs" / "def" / "candidates.json");
  EXPECT_EQ(config::artifacts::video_artifact_relative("abc", ArtifactKind::PeaksSummary), "abc/peaks.json");
  EXPECT_EQ(config::artifacts::job_artifact_relative("abc", "def", ArtifactKind::Candidates),
            "abc/jobs/def/candidates.json");
}

TEST_F(Artifacts, IdsThatAreNotPlainComponentsNameNoArtifact) {
  // The explicit length 3 keeps the embedded null byte; without it the string would end after "a".
  // The 5000-character id is far beyond the 255 bytes that common file systems allow for one name.
  const std::vector<std::string> bad = {"", ".", "..", "a/b", "/etc", "../x", "a\\b", "c:", std::string("a\0b", 3),
                                       std::string(5000, 'a')};
  for (const auto& id : bad) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(config::artifacts::is_valid_id(id));
    // An empty path is how the path functions refuse an id. The bad id is tried both as video id
    // and as job id, since either one becomes a path component.
    EXPECT_TRUE(config::artifacts::video_artifact_path(id, ArtifactKind::Shots).empty());
    EXPECT_TRUE(config::artifacts::job_dir("abc", id).empty());
    EXPECT_TRUE(config::artifacts::job_artifact_path(id, "def", ArtifactKind::EditPlan).empty());
    EXPECT_TRUE(config::artifacts::video_artifact_relative(id, ArtifactKind::Shots).empty());
    EXPECT_FALSE(config::artifacts::artifact_exists(id, ArtifactKind::Shots));
    auto read = config::artifacts::read_diarization(id);
    // Reading under a bad id succeeds with no value, just as for a file that does not exist, while
    // writing and removing report an Io error. A caller that only reads therefore needs no
    // separate id check.
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->has_value());
    EXPECT_EQ(config::artifacts::write_diarization(id, ArtifactKind::Diarize, {}).error().kind, error::ErrorKind::Io);
    EXPECT_EQ(config::artifacts::remove_video_dir(id).error().kind, error::ErrorKind::Io);
    EXPECT_EQ(config::artifacts::remove_job_dir("abc", id).error().kind, error::ErrorKind::Io);
    EXPECT_EQ(config::artifacts::remove_artifact(id, ArtifactKind::Peaks).error().kind, error::ErrorKind::Io);
  }
  // The root and its parent are untouched by the ".." removal attempts.
  EXPECT_TRUE(fs::exists(root));
  // Only the exact names "." and ".." have a special meaning to the file system, so dots inside a
  // name, or three of them, are accepted.
  for (const char* good : {"abc", "a.b", "...", "0b7e1c2a-9f3d-4c1e-8a55-2f3b4c5d6e7f"})
    EXPECT_TRUE(config::artifacts::is_valid_id(good)) << good;
}

TEST_F(Artifacts, JsonAndBinaryRoundTripsCreateDirectoriesAndReplaceAtomically) {
  auto path = config::artifacts::job_artifact_path("rt-video", "rt-job", ArtifactKind::Candidates);
  // ordered_json keeps the insertion order of the keys, which is what allows the exact text
  // comparison below. The value is an array holding a single object.
  nlohmann::ordered_json value = nlohmann::ordered_json::array(
      {{{"start_ms", 1000}, {"end_ms", 2500}, {"title", "Zebra"}, {"reason", "ä fun"}}});
  ASSERT_TRUE(config::artifacts::write_json(path, value).has_value());
  EXPECT_TRUE(config::artifacts::job_artifact_exists("rt-video", "rt-job", ArtifactKind::Candidates));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"([{"start_ms":1000,"end_ms":2500,"title":"Zebra","reason":"ä fun"}])");
  auto back = config::artifacts::read_json(path);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, value);

  nlohmann::ordered_json replacement = nlohmann::ordered_json::array();
  ASSERT_TRUE(config::artifacts::write_json(path, replacement).has_value());
  EXPECT_EQ(**config::artifacts::read_json(path), replacement);

  auto bin = config::artifacts::video_artifact_path("rt-video", ArtifactKind::Peaks);
  // The length counts three escaped bytes, the six characters of " peaks" and a final null, 10 in
  // all. Without it the string would be empty, as its first byte is null. The space after \xff
  // also ends that hex escape.
  const std::string bytes("\x00\x01\xff peaks\x00", 10);
  ASSERT_TRUE(config::artifacts::write_bytes(bin, bytes).has_value());
  EXPECT_EQ(config::artifacts::read_bytes(bin).value(), bytes);

  // No temporary files are left beside the artifacts.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root / "rt-video"))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"candidates.json", "peaks.bin"}));
  EXPECT_TRUE(config::artifacts::remove_video_dir("rt-video").has_value());
}

// A rename changes the folder, not the file, so flushing only the file could still lose the new
// name in a power cut. This test looks for the folder among the recorded fsync paths.
TEST_F(Artifacts, AWriteFlushesItsFolderAfterTheRename) {
  auto path = config::artifacts::video_artifact_path("sync-video", ArtifactKind::Shots);
  {
    // The lock sits in its own block so that it is released before write_bytes, whose fsync takes
    // the same mutex; holding it across that call would deadlock.
    std::lock_guard lock(synced_mutex);
    synced_paths.clear();
  }
  ASSERT_TRUE(config::artifacts::write_bytes(path, "{}").has_value());
  std::lock_guard lock(synced_mutex);
  // The link under /proc shows a resolved path, so the expected folder is made canonical too.
  // Otherwise a symlink in the temporary directory's path would make the two differ.
  const std::string folder = fs::canonical(path.parent_path()).string();
  EXPECT_NE(std::find(synced_paths.begin(), synced_paths.end(), folder), synced_paths.end())
      << "the folder holding the renamed file is flushed";
  EXPECT_TRUE(config::artifacts::remove_video_dir("sync-video").has_value());
}

TEST_F(Artifacts, TheStartUpSweepRemovesWhatDeadWritersLeft) {
  // Produces a process id that belonged to a real process which has ended. _exit keeps the child
  // from running the parent's exit handlers or flushing its copied stream buffers.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  // The child must be reaped, since an unreaped one still holds its id and would look alive to a
  // check by signal.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const fs::path video = root / "sweep-video";
  const fs::path job = video / "jobs" / "sweep-job";
  // Builds the name of a temporary file: for shots.json, process 4242 and counter 3 it gives
  // ".shots.json.tmp-4242-3".
  const auto tmp = [](const char* file, pid_t pid, int n) {
    return "." + std::string(file) + ".tmp-" + std::to_string(pid) + "-" + std::to_string(n);
  };
  // A name with this process's own id counts as stale too, because ids are reused and an earlier
  // process may have left it. The second path shows that the sweep also reaches job folders.
  const std::vector<fs::path> stale = {
      video / tmp("transcript.json", dead, 0),
      job / tmp("candidates.json", dead, 12),
      video / tmp("shots.json", ::getpid(), 3),  // this process has written nothing before the sweep
  };
  // Each name misses one condition for removal. The parent process is alive, "notes.tmp-" lacks
  // the leading dot, and "-abc" is not a numeric counter. The two finished artifacts are not
  // temporaries at all.
  const std::vector<fs::path> kept = {
      video / tmp("faces.json", ::getppid(), 0),  // a writer that is still running
      video / "transcript.json",
      video / ("notes.tmp-" + std::to_string(dead) + "-1"),
      video / ("." + std::string("x.tmp-") + std::to_string(dead) + "-abc"),
      job / "candidates.json",
  };
  for (const auto& p : stale) write_file(p, "part");
  for (const auto& p : kept) write_file(p, "whole");

  // The sweep takes no video id and covers the whole root, so the count of 3 also relies on no
  // other test having left temporaries in the shared tree.
  EXPECT_EQ(config::artifacts::sweep_temporaries(), stale.size());
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(config::artifacts::remove_video_dir("sweep-video").has_value());
}

TEST_F(Artifacts, AFailedWriteKeepsThePreviousFileWhole) {
  auto path = config::artifacts::video_artifact_path("partial-video", ArtifactKind::Shots);
  nlohmann::ordered_json old_value = {{"video_id", "partial-video"}, {"cuts", {1, 2, 3}}};
  ASSERT_TRUE(config::artifacts::write_json(path, old_value).has_value());

  // The file-size limit makes the next write stop part-way, as a full disk would.
  signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit fails with an error the writer can report; by
  // default the signal would end the test process.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without privileges.
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The 500 sevens and their commas alone take 999 bytes, far over the 64 allowed.
  auto write = config::artifacts::write_json(path, {{"video_id", "partial-video"}, {"cuts", std::vector<int>(500, 7)}});
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // later tests under the 64-byte limit.
  setrlimit(RLIMIT_FSIZE, &saved);

  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind, error::ErrorKind::Io);
  auto read = config::artifacts::read_json(path);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, old_value);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "partial-video")) ++entries;
  // The single entry is shots.json, so the part-written temporary file is gone as well.
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(config::artifacts::remove_video_dir("partial-video").has_value());
}

// Readers separate three outcomes: an absent file is a success without a value, content that does
// not parse is a Json error, and a file that cannot be read is an Io error.
TEST_F(Artifacts, MissingEmptyTruncatedAndUnreadableFiles) {
  auto missing = config::artifacts::read_json(config::artifacts::video_artifact_path("no-such-video", ArtifactKind::Shots));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(config::artifacts::read_bytes(root / "no-such-video" / "peaks.bin").value().has_value());

  auto shots = config::artifacts::video_artifact_path("broken-video", ArtifactKind::Shots);
  // An empty file counts as broken, not absent. The second text is cut off inside a key, and the
  // third holds a complete value with more text after it.
  for (const char* content : {"", "{\"video_id\":\"broken-video\",\"cu", "{} trailing"}) {
    SCOPED_TRACE(content);
    write_file(shots, content);
    auto read = config::artifacts::read_json(shots);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, error::ErrorKind::Json);
  }
  // A directory where the file should be: a read failure, not "absent".
  auto faces = config::artifacts::video_artifact_path("broken-video", ArtifactKind::Faces);
  fs::create_directories(faces / "inner");
  auto read = config::artifacts::read_json(faces);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, error::ErrorKind::Io);
  // Writing over that directory fails and leaves no temporary file.
  auto write = config::artifacts::write_json(faces, nlohmann::ordered_json::object());
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind, error::ErrorKind::Io);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "broken-video")) ++entries;
  EXPECT_EQ(entries, 2u);  // shots.json and the faces.json directory
  EXPECT_TRUE(config::artifacts::remove_video_dir("broken-video").has_value());
}

TEST_F(Artifacts, RemovingTreesAndSingleArtifacts) {
  // Removing something that is not there succeeds, so a removal can be repeated without checking
  // first.
  EXPECT_TRUE(config::artifacts::remove_video_dir("never-created").has_value());
  EXPECT_TRUE(config::artifacts::remove_job_dir("never-created", "job").has_value());
  EXPECT_TRUE(config::artifacts::remove_artifact("never-created", ArtifactKind::Peaks).has_value());

  write_file(config::artifacts::video_artifact_path("tree", ArtifactKind::Transcript), "{}");
  write_file(config::artifacts::video_artifact_path("tree", ArtifactKind::Shots), "{}");
  write_file(config::artifacts::job_artifact_path("tree", "j1", ArtifactKind::EditPlan), "[]");
  write_file(config::artifacts::job_artifact_path("tree", "j2", ArtifactKind::EditPlan), "[]");

  EXPECT_TRUE(config::artifacts::remove_artifact("tree", ArtifactKind::Shots).has_value());
  EXPECT_FALSE(config::artifacts::artifact_exists("tree", ArtifactKind::Shots));
  EXPECT_TRUE(config::artifacts::artifact_exists("tree", ArtifactKind::Transcript));

  // Removing one job must leave its sibling j2 alone, and removing the video later takes the
  // remaining job with it but not the root.
  EXPECT_TRUE(config::artifacts::remove_job_dir("tree", "j1").has_value());
  EXPECT_FALSE(fs::exists(config::artifacts::job_dir("tree", "j1")));
  EXPECT_TRUE(config::artifacts::job_artifact_exists("tree", "j2", ArtifactKind::EditPlan));

  EXPECT_TRUE(config::artifacts::remove_video_dir("tree").has_value());
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_TRUE(fs::exists(root));
}

TEST_F(Artifacts, DiarizationRoundTripAndEmptyAnalysis) {
  using config::artifacts::Gender;
  // Speaker 0 has a segment but no entry in the speakers list, and the count is 2 although three
  // numbers occur in the segments. Both must survive the round trip as given.
  config::artifacts::DiarizationAnalysis value{
      "dia-video", "CAM++-sv_zh_en_16k", 2,
      {{0, 1500, 1}, {1500, 3000, 0}, {3000, 4200, 2}},
      {{1, Gender::Female}, {2, Gender::Unknown}}};
  // Comparing the text fixes field order, spacing and the lower-case gender names, which a round
  // trip alone would not show.
  EXPECT_EQ(config::artifacts::diarization_to_json(value).value(),
            R"({"video_id":"dia-video","model":"CAM++-sv_zh_en_16k","speaker_count":2,)"
            R"("segments":[{"start_ms":0,"end_ms":1500,"speaker":1},{"start_ms":1500,"end_ms":3000,"speaker":0},)"
            R"({"start_ms":3000,"end_ms":4200,"speaker":2}],)"
            R"("speakers":[{"speaker":1,"gender":"female"},{"speaker":2,"gender":"unknown"}]})");
  ASSERT_TRUE(config::artifacts::write_diarization("dia-video", ArtifactKind::Diarize, value).has_value());
  auto back = config::artifacts::read_diarization("dia-video");
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, value);

  // Empty lists are a valid analysis, and the unknown field "extra" is ignored.
  auto empty = config::artifacts::diarization_from_json(
      R"({"video_id":"v","model":"m","speaker_count":0,"segments":[],"speakers":[],"extra":true})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->speaker_count, 0u);
  EXPECT_TRUE(empty->segments.empty());
  EXPECT_TRUE(config::artifacts::remove_video_dir("dia-video").has_value());
}

TEST_F(Artifacts, DiarizationReadsObjectAndArrayForms) {
  using config::artifacts::Gender;
  struct Case {
    const char* text;
    config::artifacts::DiarizationAnalysis expected;
  };
  // In array form the position stands for the field: video_id, model, speaker_count, segments,
  // speakers, so [-20,1500,1] is start_ms -20, end_ms 1500, speaker 1. Times may be negative. The
  // second text mixes both forms, with keys in reverse order, a gender written as {"female":null}
  // and an unknown "version".
  const std::vector<Case> cases = {
      {R"(["v","m",1,[[-20,1500,1]],[{"speaker":1,"gender":"male"}]])", {"v", "m", 1, {{-20, 1500, 1}}, {{1, Gender::Male}}}},
      {R"({"speakers":[[2,{"female":null}]],"segments":[],"speaker_count":2,"model":"m","video_id":"v","version":3})",
       {"v", "m", 2, {}, {{2, Gender::Female}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = config::artifacts::diarization_from_json(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST_F(Artifacts, DiarizationRejectsIncompleteOrWrongContent) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each text has one defect, so the message is tied to it. Gender names are case-sensitive, 1.0
  // is no integer even though it is whole, and a speaker may not be negative. A segment with two
  // elements is reported by its length, but one with four as trailing characters.
  const std::vector<Case> cases = {
      {R"({"model":"m","speaker_count":0,"segments":[],"speakers":[]})", "missing field `video_id`"},
      {R"({"video_id":"v","model":"m","segments":[],"speakers":[]})", "missing field `speaker_count`"},
      {R"({"video_id":"v","model":"m","speaker_count":0,"segments":[]})", "missing field `speakers`"},
      {R"({"video_id":"v","model":"m","speaker_count":1,"segments":[],"speakers":[{"speaker":1,"gender":"Male"}]})",
       "unknown variant `Male`, expected one of `male`, `female`, `unknown`"},
      {R"({"video_id":"v","model":"m","speaker_count":1,"segments":[{"start_ms":0,"end_ms":1,"speaker":-1}],"speakers":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"video_id":"v","model":"m","speaker_count":1,"segments":[{"start_ms":0,"end_ms":1,"speaker":1.0}],"speakers":[]})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"video_id":"v","model":"m","speaker_count":-1,"segments":[],"speakers":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"video_id":"v","model":"m","speaker_count":0,"segments":[{"start_ms":0,"end_ms":1}],"speakers":[]})",
       "missing field `speaker`"},
      {R"({"video_id":"v","model":"m","speaker_count":0,"segments":[{"start_ms":0,"start_ms":0,"end_ms":1,"speaker":0}],"speakers":[]})",
       "duplicate field `start_ms`"},
      {R"({"video_id":"v","model":"m","speaker_count":0,"segments":[[0,1500]],"speakers":[]})",
       "invalid length 2, expected struct SegmentSpeaker with 3 elements"},
      {R"({"video_id":"v","model":"m","speaker_count":0,"segments":[[0,1500,1,4]],"speakers":[]})", "trailing characters"},
      {R"(["v","m",0,[]])", "invalid length 4, expected struct DiarizationAnalysis with 5 elements"},
      {R"({"video_id":1,"model":"m","speaker_count":0,"segments":[],"speakers":[]})",
       "invalid type: integer `1`, expected a string"},
      {R"("v")", "invalid type: string \"v\", expected struct DiarizationAnalysis"},
      {R"({"video_id":"v","model":"m","speaker_count":0,"segments":[],"speakers":[]} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = config::artifacts::diarization_from_json(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind, error::ErrorKind::Json);
    // Only the start of the text is compared, so the decoder may add details after the message.
    EXPECT_TRUE(parsed.error().text.starts_with(c.message)) << parsed.error().text;
  }
  // The brackets balance, so depth is what the decoder must stop at. An array also stands where
  // video_id needs a string, yet the recursion limit is the error expected.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto nested = config::artifacts::diarization_from_json(deep);
  ASSERT_FALSE(nested.has_value());
  EXPECT_TRUE(nested.error().text.starts_with("recursion limit exceeded")) << nested.error().text;
}

// Every stored analysis that does not decode names its file, so the log says
// which file a stage is about to compute again.
TEST_F(Artifacts, UnreadableStoredAnalysesNameTheirFile) {
  struct Case {
    ArtifactKind kind;
    std::string bytes, message;
    std::function<error::Result<void>(const std::filesystem::path&)> read;
  };
  // The three readers return different value types. This drops the value and moves the error on,
  // so that one table can hold them all as Result<void>.
  auto result = [](auto read) { return read ? error::Result<void>() : error::fail(std::move(read.error())); };
  // read_diarization takes a video id instead of a path, so its row repeats the "dia-bad" used in
  // the loop to build the path. Rows with an empty message check only the path and the colon after
  // it.
  const Case cases[] = {
      {ArtifactKind::Diarize, R"({"video_id":"v"})", "missing field `model`",
       [&](const auto&) { return result(config::artifacts::read_diarization("dia-bad")); }},
      {ArtifactKind::Transcript, R"({"version":1,"segments":[{"text":1}]})", "",
       [&](const auto& path) { return result(config::artifacts::read_transcript(path)); }},
      {ArtifactKind::PeaksSummary, R"({"video_id":"v","sample_rate":"fast"})", "",
       [&](const auto& path) { return result(config::artifacts::read_peaks_summary(path)); }},
  };
  for (const auto& c : cases) {
    const auto path = config::artifacts::video_artifact_path("dia-bad", c.kind);
    ASSERT_TRUE(config::artifacts::write_bytes(path, c.bytes).has_value());
    auto read = c.read(path);
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_EQ(read.error().kind, error::ErrorKind::Json) << path;
    // A find result of 0 means the text begins with the full path, a colon and the message, for
    // example ".../dia-bad/diarize.json: missing field `model`".
    EXPECT_EQ(read.error().text.find(path.string() + ": " + c.message), 0u) << read.error().text;
  }
  EXPECT_TRUE(config::artifacts::remove_video_dir("dia-bad").has_value());
}

}  // namespace
