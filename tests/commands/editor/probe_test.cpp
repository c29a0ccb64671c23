/*
 * Checks what is learned about a video before it is used, from a local file or from a web link,
 * and how a finished clip is copied out. The file probes run on small generated media and on files
 * that must be refused, and they also show that a successful probe is what lets the page see a
 * file. The link probes replace yt-dlp with a shell script that logs its arguments, so the tests
 * can check both the answer and how often the tool was run. The copy tests call copy_clip_file
 * directly, once under a file size limit that makes it fail midway.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "clients/ytdlp.hpp"
#include "commands/download.hpp"
#include "config/assets.hpp"
#include "editor_support.hpp"
#include "support/media_fixture.hpp"

namespace {

using nlohmann::json;
using test_support::expected_message;

class Probes : public test_support::CommandTest {
 protected:
  std::string clip() {
    // The name holds an apostrophe and blanks on purpose, so a path that was quoted wrongly on its
    // way to the probe would fail.
    return editor_test::media("it's a clip.mp4", test_support::av_clip_args(320, 240, 25, 1.0)).string();
  }
};

TEST_F(Probes, FilesAnswerFlatRecordsInSourceKeyOrder) {
  const auto path = clip();
  auto video = call("probe_video", {{"path", path}});
  ASSERT_EQ(video.status, 200) << video.body;
  // The raw body is compared because parsing would lose the order of the keys; dump() escapes the
  // path the way the answer must.
  EXPECT_TRUE(video.body.starts_with(R"({"path":)" + json(path).dump() +
                                     R"(,"file_name":"it's a clip.mp4","duration_secs":)"))
      << video.body;
  EXPECT_EQ(video.value["width"], 320);
  EXPECT_EQ(video.value["height"], 240);
  EXPECT_EQ(video.value["fps"], 25.0);
  EXPECT_GT(video.value["file_size_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_NE(video.value["format_name"].get<std::string>().find("mp4"), std::string::npos);

  auto media = ok("probe_media", {{"path", path}});
  EXPECT_EQ(media["has_video"], true);
  EXPECT_EQ(media["width"], 320);

  auto tone = editor_test::media("tone.m4a", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"}).string();
  auto audio = call("probe_media", {{"path", tone}});
  // A file with sound alone keeps the picture fields and sets them to null, so they are neither
  // left out nor zero.
  EXPECT_NE(audio.body.find(R"("has_video":false,"width":null,"height":null,"fps":null)"), std::string::npos)
      << audio.body;

  // The stored size of a rotated picture, not swapped.
  auto rotated = editor_test::media("rotated.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:duration=1", "-c:v",
                                                    "libx264", "-preset", "ultrafast", "-metadata:s:v:0", "rotate=90"});
  // Turned by 90 degrees the picture would show as 240x320; the probe must still answer 320x240.
  auto turned = ok("probe_video", {{"path", rotated.string()}});
  EXPECT_EQ(turned["width"], 320);
  EXPECT_EQ(turned["height"], 240);
}

TEST_F(Probes, FilesThatCannotServeFailWithTheirMessages) {
  auto silent = editor_test::media("silent.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x120:duration=1", "-c:v",
                                                  "libx264", "-preset", "ultrafast"});
  auto tone = editor_test::media("tone.m4a", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"});
  auto corrupt = editor_test::media_dir() / "corrupt.mp4";
  { std::ofstream(corrupt) << "not a video"; }
  const std::string missing = (editor_test::media_dir() / "gone" / "talk.mp4").string();

  // The two probes need different streams: probe_media refuses a file without sound, and
  // probe_video refuses one without a picture. The same kind of tone file passes probe_media in
  // the test above.
  EXPECT_EQ(failure("probe_media", {{"path", silent.string()}}), expected_message(error::no_audio_stream()));
  EXPECT_EQ(failure("probe_video", {{"path", tone.string()}}), expected_message(error::no_video_stream()));
  EXPECT_EQ(failure("probe_video", {{"path", corrupt.string()}}), expected_message(error::ffprobe("ffprobe failed: ")));
  // Words that are no sound, named as a song: no advice to convert a video to MP4.
  auto notes = editor_test::media_dir() / "notes.mp3";
  { std::ofstream(notes) << "not a song"; }
  EXPECT_EQ(failure("probe_media", {{"path", notes.string()}}),
            "Brolvek couldn't read this file. It may be damaged, or not a video or audio file. Try another one.");
  EXPECT_EQ(failure("probe_media", {{"path", missing}}), expected_message(error::not_found("File not found: " + missing)));
  EXPECT_NE(call("probe_video", json::object()).status, 200);
}

// A path typed by the user reaches the probe as it was typed: only an absolute
// path to a readable regular file is probed, and only a probed video may then
// be shown by the page.
TEST_F(Probes, ATypedPathMustNameAReadableRegularFile) {
  const auto path = clip();
  const std::filesystem::path video(path);
  const auto canonical = std::filesystem::canonical(video);
  // This must be checked before the probe, since the probe itself is what grants access to the
  // file.
  EXPECT_FALSE(app::file_allowed(app, video, canonical));
  ok("probe_video", {{"path", path}});
  EXPECT_TRUE(app::file_allowed(app, video, canonical));

  // A folder whose name ends like a video shows that the kind of entry is checked, not its name.
  const auto folder = editor_test::media_dir() / "folder.mp4";
  std::filesystem::create_directories(folder);
  auto notes = editor_test::media_dir() / "notes.txt";
  { std::ofstream(notes) << "not a video"; }
  // The first name belongs to a clip that exists in the media folder, but typed without its folder
  // it's refused, and the message repeats it as typed.
  const struct {
    std::string typed;
    std::string message;
  } refused[] = {
      {"it's a clip.mp4", expected_message(error::not_found("File not found: it's a clip.mp4"))},
      {"", expected_message(error::not_found("File not found: "))},
      {folder.string(), expected_message(error::ffprobe("not a regular file"))},
      {notes.string(), expected_message(error::ffprobe("ffprobe failed: "))},
  };
  for (const auto& [typed, message] : refused) EXPECT_EQ(failure("probe_video", {{"path", typed}}), message) << typed;
  // A failed probe must not grant access: the file exists and was named by the user, yet it stays
  // closed to the page.
  EXPECT_FALSE(app::file_allowed(app, notes, std::filesystem::canonical(notes)));

  if (::geteuid() != 0) {  // root reads every file
    auto locked = editor_test::media_dir() / "locked.mp4";
    std::filesystem::copy_file(video, locked, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    EXPECT_EQ(failure("probe_video", {{"path", locked.string()}}), expected_message(error::io_errno(EACCES)));
    // The permissions are given back because copy_file couldn't overwrite the locked file if the
    // test ran again.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  }
}

// A stand-in yt-dlp that logs its arguments and answers from a script.
class LinkProbes : public test_support::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Set after the base SetUp, which prepares the data folder the log lies in.
    log = data_dir() / "ytdlp-args.log";
  }
  void tool(const std::string& body) {
    // The script first appends each argument to the log on a line of its own and then runs the
    // given body. Because it appends, a second attempt adds its arguments after the first and can
    // be counted.
    editor_test::write_script(config::assets::bundled_tool_path("yt-dlp"),
                              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log.string() + "'\n" + body);
  }
  std::string logged() {
    // A log that was never written reads as an empty string, which is how a test sees that the
    // tool didn't run.
    std::ifstream in(log);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::filesystem::path log;
};

TEST_F(LinkProbes, ALinkIsProbedAfterTheOptionsEnd) {
  tool(R"(printf '%s\n' '{"webpage_url":"https://example.test/v","title":"  Talk\t","duration":12.5,"extractor_key":"Generic"}')");
  auto probe = call("probe_url", {{"url", "https://example.test/watch?v=1"}});
  ASSERT_EQ(probe.status, 200) << probe.body;
  // The answered url is the page address the tool reported, not the link that was asked for. The
  // title loses its outer blanks and tab, and fields the tool left out become 0 or an empty
  // string.
  EXPECT_EQ(probe.body, R"({"url":"https://example.test/v","title":"Talk","duration_secs":12.5,"width":0,)"
                        R"("height":0,"fps":0.0,"thumbnail_url":"","extractor":"Generic"})");
  // The link comes after "--", so the tool can't take it for an option whatever it begins with.
  EXPECT_EQ(logged(), "--dump-json\n--no-download\n--no-playlist\n--extractor-args\ngeneric:impersonate\n--\n"
                      "https://example.test/watch?v=1\n");
}

TEST_F(LinkProbes, OnlyWebLinksReachTheTool) {
  // The tool would answer if it were reached, so the empty log at the end proves that the links
  // were stopped earlier.
  tool("echo '{}'");
  // The last link has a web scheme but no host, so checking the scheme alone wouldn't be enough.
  for (const char* link : {"-o/tmp/x", "file:///etc/passwd", "/home/user/video.mp4", "http:///etc/passwd"}) {
    auto refused = call("probe_url", {{"url", link}});
    EXPECT_NE(refused.status, 200) << link;
  }
  EXPECT_EQ(logged(), "");
}

TEST_F(LinkProbes, ATransientFailureIsTriedOnceMoreAndAPermanentOneIsNot) {
  // Each run of the script is a new process, so a file on disk is what tells the second run that
  // the first has failed.
  const auto marker = data_dir() / "failed-once";
  // The first run reports a failed name lookup, which counts as transient; the second finds the
  // marker and answers. A title alone is enough for a valid answer.
  tool("if [ ! -e '" + marker.string() + "' ]; then touch '" + marker.string() +
       "'; echo 'ERROR: [generic] Unable to download webpage: <urlopen error [Errno -3] "
       "Temporary failure in name resolution>' >&2; exit 1; fi\necho '{\"title\":\"Back\"}'");
  auto probe = ok("probe_url", {{"url", "https://example.test/a"}});
  EXPECT_EQ(probe["title"], "Back");

  // Clears the arguments of the two runs above so that the count below covers only the second
  // link.
  std::filesystem::remove(log);
  tool("echo 'WARNING: ignored' >&2; echo 'ERROR: [youtube] abc: Private video. Sign in' >&2; exit 1");
  auto message = failure("probe_url", {{"url", "https://example.test/b"}});
  // Only the ERROR line becomes the message; the warning before it is dropped.
  EXPECT_EQ(message, expected_message(error::yt_dlp("ERROR: [youtube] abc: Private video. Sign in")));
  const auto args = logged();
  // One attempt logs seven lines: five for the options, one for "--" and one for the link. A retry
  // would make it 14.
  EXPECT_EQ(std::count(args.begin(), args.end(), '\n'), 7);  // one attempt
}

TEST(UrlProbeInfo, FieldsFallBackAsTheAnswerAllows) {
  using clients::ytdlp::parse_ytdlp_info;
  // Without sizes at the top level, the formats supply them: 1280x720 at 30 comes from the first
  // one, while the entry without video and the width that is text do no harm. With no page address
  // in the answer, the asked link is kept.
  auto formats = parse_ytdlp_info(
      R"({"title":"T","formats":[{"vcodec":"avc1","width":1280,"height":720,"fps":30},)"
      R"({"vcodec":"none","width":0},{"vcodec":"vp9","width":"wide","fps":29.97}],"extractor":"yt"})",
      "https://l.test/x");
  ASSERT_TRUE(formats) << formats.error().text;
  EXPECT_EQ(formats->url, "https://l.test/x");
  EXPECT_EQ(formats->width, 1280u);
  EXPECT_EQ(formats->height, 720u);
  EXPECT_EQ(formats->fps, 30.0);  // only whole rates come from the formats
  EXPECT_EQ(formats->extractor, "yt");

  // The title is a no-break space and a blank, both trimmed away, yet the answer is accepted
  // because it has a duration. A fractional rate at the top level is kept as it is, unlike one
  // from the formats.
  auto top = parse_ytdlp_info(R"({"title":"\u00a0 ","duration":3,"fps":29.97,"thumbnail":"t.jpg"})", "u");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->title, "");
  EXPECT_EQ(top->fps, 29.97);
  EXPECT_EQ(top->extractor, "unknown");
  EXPECT_EQ(top->thumbnail_url, "t.jpg");

  // A blank title together with a zero duration says nothing about a video, so it's refused as
  // invalid input, whereas text that isn't JSON gives a Json error.
  auto empty = parse_ytdlp_info(R"({"title":"  ","duration":0})", "u");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), error::invalid_input(i18n::msg("error.link.noInfo")));
  EXPECT_EQ(parse_ytdlp_info("not json", "u").error().kind, error::ErrorKind::Json);
}

TEST(CopyClipFile, MakesTheFolderAndReplacesAnOlderFile) {
  const auto root = editor_test::media_dir() / "copies";
  const auto source = root / "clip.mp4";
  std::filesystem::create_directories(root);
  { std::ofstream(source) << "new"; }
  const auto destination = root / "a" / "b" / "out.mp4";
  // Neither "a" nor "b" exists yet, so the copy has to create both; on success it returns the
  // destination path.
  ASSERT_EQ(commands::download::copy_clip_file(destination, source).value(), destination.string());
  { std::ofstream(source) << "newer"; }
  // The destination now exists from the first copy and must be replaced, not refused.
  ASSERT_TRUE(commands::download::copy_clip_file(destination, source));
  std::ifstream in(destination);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "newer");
  EXPECT_EQ(commands::download::copy_clip_file(destination, root / "missing.mp4").error().kind, error::ErrorKind::Io);
}

// A copy that cannot finish (here: the file size limit, as a full disk would)
// leaves the file under the chosen name as it was, and no part file.
TEST(CopyClipFile, ACopyThatFailsMidwayLeavesTheChosenFileAlone) {
  const auto root = editor_test::media_dir() / "cut-copies";
  std::filesystem::create_directories(root);
  // 256 KiB is four times the limit set below, so the copy is sure to hit it partway through.
  const auto source = root / "clip.mp4";
  { std::ofstream(source) << std::string(256 * 1024, 'v'); }
  const auto destination = root / "out.mp4";
  { std::ofstream(destination) << "earlier copy"; }
  // The limit applies to a whole process and, once lowered, can't be raised again without
  // privileges, so only a child process takes it on.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond 64 KiB fails with an error that the copy can report; by
    // default the signal would kill the child.
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child reports through its exit code alone, 0 for the expected Io error. It leaves by
    // _exit so that it doesn't run the parent's exit handlers or go on with the remaining tests.
    auto copied = commands::download::copy_clip_file(destination, source);
    ::_exit(!copied && copied.error().kind == error::ErrorKind::Io ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WIFEXITED comes first because the exit code means nothing if a signal ended the child.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy did not fail as an Io error";
  std::ifstream in(destination);
  // The old contents survive only if the copy doesn't touch the chosen name until its data is
  // complete.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier copy");
  EXPECT_FALSE(std::filesystem::exists(root / "out.part.mp4"));
}

}  // namespace
