// Link downloads: which links are accepted, yt-dlp's argument lists and retry
// waits, real downloads with Debian's yt-dlp from a loopback web server, and a
// stand-in yt-dlp for the retry and failure paths.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

#include "clients/ffmpeg_probe.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "clients/ytdlp.hpp"
#include "config/process.hpp"
#include "pipeline/link.hpp"
#include "source_support.hpp"
#include "support/files.hpp"
#include "support/raw_http_server.hpp"

namespace {

namespace dl = clients::ytdlp;
namespace link = pipeline::link;
namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using test_support::read_file;

// Going by these samples, the scheme may be in any letter case and a path is optional. Another
// scheme, no scheme, an empty host, or a space or line break in the link refuses it.
TEST(LinkCheck, OnlyWebLinksWithAHost) {
  for (const char* ok : {"https://example.com/watch?v=1", "http://127.0.0.1:8000/a.mp4", "HTTPS://Example.com"})
    EXPECT_TRUE(dl::check_link(ok)) << ok;
  for (const char* bad : {"file:///etc/passwd", "-o/tmp/evil", "--exec=rm", "/home/me/video.mp4", "ftp://host/x",
                          "http:///etc/passwd", "https://", "http://host/a b", "http://host/\nx", "", "javascript:x"}) {
    auto checked = dl::check_link(bad);
    // The assertion must end the test on an accepted link, since reading error() of a result that
    // holds a value is undefined.
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().kind, error::ErrorKind::YtDlp);
    EXPECT_THAT(checked.error().text, HasSubstr("Unsupported URL"));
    EXPECT_EQ(error::classify(checked.error()).msg.key, "error.link.unsupported");
  }
}

// yt-dlp treats whatever follows "--" as a link, so a link that starts with a dash cannot turn
// into an option. That holds only while the pair stays at the very end of both lists.
TEST(YtDlpArgs, LinkComesLastAfterTheOptionEnd) {
  auto audio = dl::ytdlp_audio_args("https://x.test/v", "/m/id.%(ext)s", 4, "/bin/ffmpeg");
  auto video = dl::ytdlp_video_args("https://x.test/v", "/p/id.%(ext)s", 720, std::nullopt, 4, "/bin/ffmpeg");
  for (const auto* args : {&audio, &video}) {
    // size() is unsigned, so for a list of fewer than two entries the subtraction below would wrap
    // round to a huge index.
    ASSERT_GE(args->size(), 2u);
    EXPECT_EQ((*args)[args->size() - 2], "--");
    EXPECT_EQ(args->back(), "https://x.test/v");
    // yt-dlp keeps an existing video file by default. The option makes it replace one of the same
    // name.
    EXPECT_EQ(std::count(args->begin(), args->end(), "--force-overwrites"), 1);
  }
  // The order is checked too, because "-N" and "--ffmpeg-location" each take the entry right after
  // them as their value.
  EXPECT_THAT(std::vector(audio.begin(), audio.begin() + 8),
              ElementsAre("--no-playlist", "--extractor-args", "generic:impersonate", "--newline", "-N", "4",
                          "--ffmpeg-location", "/bin/ffmpeg"));
  // Slashes separate fallbacks, tried from left to right: the best AAC sound track, then the best
  // sound track of another codec, then the best file that holds both picture and sound.
  EXPECT_THAT(audio, testing::Contains("ba[acodec^=mp4a]/ba/b"));
  // First choice is a video of at most 720 lines merged with the best sound, then a single file
  // within the same limit. The bare "b" at the end takes a file of another height rather than
  // fail.
  EXPECT_THAT(video, testing::Contains("bv*[height<=720]+ba/b[height<=720]/b"));
  // With std::nullopt as the frame rate the sort order has no fps part. The call below passes 30
  // and gets "fps:30" between the size and the codecs.
  EXPECT_THAT(video, testing::Contains("res:720,vcodec:h264,acodec:aac"));
  auto master = dl::ytdlp_video_args("https://x.test/v", "/p/id.%(ext)s", 1080, 30, 4, "/bin/ffmpeg");
  EXPECT_THAT(master, testing::Contains("res:1080,fps:30,vcodec:h264,acodec:aac"));
}

TEST(YtDlpRetry, DelayDoublesUpToACap) {
  using std::chrono::milliseconds;
  // Attempts count from 1, so the first wait is the base itself. The wait is the base times
  // 2^(attempt - 1): 3000, 6000, then 12000 ms.
  EXPECT_EQ(dl::retry_delay(milliseconds(3000), 1), milliseconds(3000));
  EXPECT_EQ(dl::retry_delay(milliseconds(3000), 2), milliseconds(6000));
  EXPECT_EQ(dl::retry_delay(milliseconds(3000), 3), milliseconds(12000));
  // 1000 ms times 2^4 is 16000 ms, still below the 30 s cap, so this line and the next show the
  // limit on doubling apart from the cap.
  EXPECT_EQ(dl::retry_delay(milliseconds(1000), 5), milliseconds(16000));
  EXPECT_EQ(dl::retry_delay(milliseconds(1000), 9), milliseconds(16000));  // doubling stops at 2^4
  EXPECT_EQ(dl::retry_delay(milliseconds(3000), 5), milliseconds(30000));  // 48 s capped
}

// ---- a stand-in yt-dlp ----

TEST(StandInYtDlp, TransientFailureIsRetriedWithProgress) {
  auto dir = source_test::work_dir() / "retry";
  fs::create_directories(dir);
  // Each attempt is a new process, so the script has to keep its tally in a file between runs.
  auto count = dir / "count";
  // The first run finds no file, writes 1, reports progress and fails with a 503. The second
  // writes 2 and leaves with status 0 before it reaches the error line.
  source_test::StandInTool tool("yt-dlp", "n=$(cat '" + count.string() + "' 2>/dev/null || echo 0)\n"
                                           "n=$((n+1)); echo $n > '" + count.string() + "'\n"
                                           "echo '[brprog] 50.0%'\n"
                                           "[ $n -ge 2 ] && exit 0\n"
                                           "echo 'ERROR: HTTP Error 503: Service Unavailable' >&2; exit 1\n");
  std::vector<double> seen;
  testing::internal::CaptureStderr();
  // The policy is a 10 ms base wait and at most 3 attempts, short enough to keep the test quick.
  auto ran = dl::run_ytdlp({"x"}, {std::chrono::milliseconds(10), 3}, [&](double f) { seen.push_back(f); });
  auto log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran) << ran.error().text;
  // Two runs although three were allowed: a success ends the loop.
  EXPECT_EQ(read_file(count), "2\n");
  // Both attempts print 50.0%, which arrives as the fraction 0.5. Progress of a failed attempt is
  // passed on as well, so a caller can see the same value again.
  EXPECT_THAT(seen, ElementsAre(0.5, 0.5));
  EXPECT_THAT(log, HasSubstr("yt-dlp: attempt 1 of 3 failed (ERROR: HTTP Error 503: Service Unavailable); "
                             "retrying in 0.01s"));
}

TEST(StandInYtDlp, LastAttemptAndLastingFailuresAreReturned) {
  auto dir = source_test::work_dir() / "fails";
  fs::create_directories(dir);
  auto count = dir / "count";
  // Builds a script that adds one to the tally and then fails with the given message, so the tally
  // tells how many attempts were made.
  auto counting = [&](const std::string& message) {
    return "n=$(cat '" + count.string() + "' 2>/dev/null || echo 0); echo $((n+1)) > '" + count.string() +
           "'\necho '" + message + "' >&2; exit 1\n";
  };
  {
    source_test::StandInTool tool("yt-dlp", counting("ERROR: HTTP Error 503: Service Unavailable"));
    // The progress callback may be null.
    auto ran = dl::run_ytdlp({"x"}, {std::chrono::milliseconds(1), 3}, nullptr);
    ASSERT_FALSE(ran);
    // Once the attempts are used up, the caller gets yt-dlp's own error line, with nothing added
    // about the retries.
    EXPECT_EQ(ran.error(), error::yt_dlp("ERROR: HTTP Error 503: Service Unavailable"));
    EXPECT_EQ(read_file(count), "3\n");
  }
  // Without this the second script would go on from 3 and write 4, and the check for a single run
  // would fail.
  fs::remove(count);
  {
    // Same policy as above with 3 attempts, so only the message can make the difference between
    // three runs and one.
    source_test::StandInTool tool("yt-dlp", counting("ERROR: [youtube] abc: Private video. Sign in"));
    auto ran = dl::run_ytdlp({"x"}, {std::chrono::milliseconds(1), 3}, nullptr);
    ASSERT_FALSE(ran);
    EXPECT_EQ(error::classify(ran.error()).msg.key, "error.link.private");
    EXPECT_EQ(read_file(count), "1\n");  // not worth another attempt
  }
}

TEST(StandInYtDlp, DownloadsGetTheLinkAfterTheOptionEndAndRefuseOtherLinks) {
  auto dir = source_test::work_dir() / "argv";
  fs::create_directories(dir);
  // Holds one argument per line. After recording, the script shifts until "-o" comes first, which
  // makes $2 the output template, and puts m4a in place of %(ext)s.
  auto argv = dir / "argv";
  // Records its arguments, then writes an m4a where "-o" points.
  source_test::StandInTool tool("yt-dlp", "for a in \"$@\"; do echo \"$a\"; done > '" + argv.string() +
                                               "'\nwhile [ \"$1\" != -o ]; do shift; done\n"
                                               "out=$(echo \"$2\" | sed 's/%(ext)s/m4a/'); echo audio > \"$out\"\n");
  auto media = dir / "media";
  fs::create_directories(media);
  // Two neighbours of the coming vid.m4a: the first has the same stem and must be cleared away,
  // the second merely starts with the same letters and must stay.
  std::ofstream(media / "vid.webm") << "stale download of another format";
  std::ofstream(media / "vidx.m4a") << "another video";

  auto got = link::download_audio_source(nullptr, "vid", "https://example.test/-x", media, 0);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, media / "vid.m4a");
  EXPECT_FALSE(fs::exists(media / "vid.webm"));
  EXPECT_TRUE(fs::exists(media / "vidx.m4a"));
  auto recorded = read_file(argv);
  // The line break before "--" proves that it was an argument of its own and not the tail of a
  // longer one.
  EXPECT_THAT(recorded, testing::EndsWith("\n--\nhttps://example.test/-x\n"));

  fs::remove(argv);
  auto refused = link::download_video_source(nullptr, "vid", "--exec=touch /tmp/owned", dir / "downloads", 720, 0);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text, HasSubstr("Unsupported URL"));
  EXPECT_FALSE(fs::exists(argv)) << "yt-dlp must not run for a refused link";
}

// An exit status of 0 is not enough: the download also has to be found on disk, otherwise the
// caller would get a path to nothing.
TEST(StandInYtDlp, SuccessWithoutAFileIsAnError) {
  source_test::StandInTool tool("yt-dlp", "exit 0\n");
  auto got = link::download_video_source(nullptr, "none", "https://example.test/v",
                                         source_test::work_dir() / "empty-downloads", 720, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), error::yt_dlp("Download finished but the downloaded file is missing."));
}

TEST(FindDownloadedFile, StemWithAnyOneExtension) {
  auto dir = source_test::work_dir() / "find";
  fs::create_directories(dir);
  // The stem runs up to the last dot, so these two have the stems "abc.trim" and "abc.part" and do
  // not match "abc".
  std::ofstream(dir / "abc.trim.mp4") << "work file";
  std::ofstream(dir / "abc.part.mp4") << "work file";
  std::ofstream(dir / "abcd.mkv") << "another video";
  EXPECT_FALSE(link::find_downloaded_file(dir, "abc", "mp4"));
  std::ofstream(dir / "abc.webm") << "x";
  // The extension passed in is a preference, not a condition: with no abc.mp4 there, the webm is
  // taken.
  EXPECT_EQ(link::find_downloaded_file(dir, "abc", "mp4").value_or(""), dir / "abc.webm");
  std::ofstream(dir / "abc.mp4") << "x";
  // Both abc.webm and abc.mp4 exist now, and the preferred extension wins.
  EXPECT_EQ(link::find_downloaded_file(dir, "abc", "mp4").value_or(""), dir / "abc.mp4");
  auto no_dir = link::find_downloaded_file(dir / "absent", "abc", "mp4");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind, error::ErrorKind::Io);
}

// ---- Debian's yt-dlp against a loopback web server ----

class LoopbackServer {
 public:
  // Picks a port, starts Python's file server on it and then tries to connect every 50 ms, for
  // about 5 seconds at most. The child needs a moment before it listens, and a request sent too
  // early would be turned away.
  explicit LoopbackServer(const fs::path& root) {
    port_ = free_port();
    auto cmd = config::process::command("python3", {"-m", "http.server", std::to_string(port_), "--bind",
                                                    "127.0.0.1", "--directory", root.string()});
    auto child = config::process::spawn_guarded(std::move(cmd));
    if (!child) throw std::runtime_error("cannot start python3 -m http.server");
    child_.emplace(std::move(*child));
    for (int i = 0; i < 100 && !accepting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~LoopbackServer() {
    // kill() only ends the process. The wait() after it collects its exit status, so that no
    // zombie stays behind while the other tests run.
    child_->kill();
    (void)child_->wait();
  }
  // Takes the name without a leading slash, unlike the RawHttpServer calls further down, which
  // pass "/endless.mp4".
  std::string url(const std::string& file) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + file;
  }

 private:
  // Binding to port 0 makes the system choose an unused port, and getsockname() then tells which
  // one. The socket is closed again so that the server can bind that port itself.
  static int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  // A connection that succeeds shows that the server is listening. Each try uses a fresh socket
  // and sends nothing.
  bool accepting() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  int port_ = 0;
  // Optional because the child can only be started in the constructor's body, once the port is
  // known.
  std::optional<config::process::GuardedChild> child_;
};

// On failure it records the error and returns -1, which lies outside the range the callers accept,
// instead of reading a result that is not there.
double duration_of(const fs::path& p) {
  auto answer = clients::ffmpeg::ffprobe_json(p.string());
  // A failed ffprobe run is turned into the same result type as a failed parse, so the single
  // check below reports either error.
  auto media = answer ? clients::ffmpeg::parse_media_probe(*answer, p.string()) : std::unexpected(answer.error());
  EXPECT_TRUE(media) << (media ? "" : media.error().text);
  return media ? media->duration_secs : -1;
}

// A folder `name` holding a 3 s clip of 320x240 at 25 fps as `file`, for a loopback server.
fs::path site_with_clip(const std::string& name, const std::string& file) {
  auto site = source_test::work_dir() / name;
  fs::create_directories(site);
  fs::copy_file(source_test::av_clip("link3s.mp4", 320, 240, 25, 3.0), site / file,
                fs::copy_options::overwrite_existing);
  return site;
}

TEST(RealYtDlp, DownloadsWholeOrTrimmedAndReplacesAnEarlierFile) {
  LoopbackServer server(site_with_clip("site", "clip.mp4"));
  auto masters = source_test::work_dir() / "link-masters";
  fs::create_directories(masters);
  // What an earlier run left under the same name (another picture size) must
  // not pass for this download.
  fs::copy_file(source_test::av_clip("landscape720.mp4", 1280, 720, 25, 0.5), masters / "lv.mp4",
                fs::copy_options::overwrite_existing);

  std::vector<double> seen;
  // Cuts 1 s out of the 3 s clip, so the length below tells a trimmed file from a whole one.
  auto trimmed = link::download_master("lv", server.url("clip.mp4"), masters, clients::ffmpeg::TrimWindow{1.0, 1.0},
                                       std::nullopt, 3.0, [&](double f) { seen.push_back(f); });
  ASSERT_TRUE(trimmed) << trimmed.error().text;
  EXPECT_EQ(*trimmed, masters / "lv.mp4");
  auto info = clients::ffmpeg::probe_info(trimmed->string());
  ASSERT_TRUE(info);
  // The clip from the server is 320 wide and the file left there before is 1280, so the width
  // shows which of the two was returned.
  EXPECT_EQ(info->width, 320u);
  EXPECT_NEAR(info->duration_secs, 1.0, 0.3);
  // The trimming step's work file must not stay next to the master.
  EXPECT_FALSE(fs::exists(masters / "lv.trim.mp4"));
  EXPECT_FALSE(seen.empty());

  // The source download is whole, and found again by the video's id.
  auto downloads = source_test::work_dir() / "link-downloads";
  auto whole = link::download_video_source(nullptr, "lv", server.url("clip.mp4"), downloads, 720, 3.0);
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_NEAR(duration_of(*whole), 3.0, 0.2);
  EXPECT_EQ(link::downloaded_video(downloads, "lv"), *whole);
  EXPECT_FALSE(link::downloaded_video(downloads, "other"));

  auto audio =
      link::download_audio_source(nullptr, "lv", server.url("clip.mp4"), source_test::work_dir() / "media", 3.0);
  ASSERT_TRUE(audio) << audio.error().text;
  // The served file is an mp4 with a picture. The audio download still ends up as .m4a.
  EXPECT_EQ(audio->extension(), ".m4a");
  EXPECT_NEAR(duration_of(*audio), 3.0, 0.2);
}

TEST(RealYtDlp, ADirectLinkToAVideoFileIsMeasuredByItsHeader) {
  LoopbackServer server(site_with_clip("direct-site", "talk.mp4"));
  // One attempt and no wait, so a failed probe shows at once.
  auto probe = dl::probe_link(server.url("talk.mp4"), dl::RetryPolicy{std::chrono::milliseconds(0), 1});
  ASSERT_TRUE(probe) << probe.error().text;
  // The title is the file's name in the link without its extension.
  EXPECT_EQ(probe->title, "talk");
  EXPECT_NEAR(probe->duration_secs, 3.0, 0.1);
  EXPECT_EQ(probe->width, 320u);
  EXPECT_EQ(probe->height, 240u);
  EXPECT_NEAR(probe->fps, 25.0, 0.01);
}

TEST(RealYtDlp, ADirectLinkToASoundFileIsMeasuredByItsHeader) {
  auto site = source_test::work_dir() / "direct-sound-site";
  fs::create_directories(site);
  auto made = clients::ffmpeg::run_captured(
      "/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=frequency=300:duration=4",
                          "-c:a", "libmp3lame", (site / "talk.mp3").string()},
      60'000);
  // First whether ffmpeg could be run at all, then whether it ended well.
  ASSERT_TRUE(made && made->success());
  LoopbackServer server(site);
  auto probe = dl::probe_link(server.url("talk.mp3"), dl::RetryPolicy{std::chrono::milliseconds(0), 1});
  ASSERT_TRUE(probe) << probe.error().text;
  EXPECT_NEAR(probe->duration_secs, 4.0, 0.1);
  // A width of 0 is how a link without a picture is reported.
  EXPECT_EQ(probe->width, 0u);
}

TEST(DownloadBound, TheLinksLengthAtAGenerousRateAndAFloorElseAFixedCap) {
  EXPECT_EQ(dl::download_bound(3.0), dl::kBoundFloorBytes);  // a short clip still gets the floor
  // 600 s is long enough for the length times the rate to decide the bound instead of the floor.
  EXPECT_EQ(dl::download_bound(600.0), 600 * dl::kBoundBytesPerSecond);
  // NaN compares false with everything, so a plain test for "zero or less" would let it through.
  // All three values must count as an unknown length.
  for (double unknown : {0.0, -1.0, std::nan("")}) EXPECT_EQ(dl::download_bound(unknown), dl::kUnknownLengthBound);
  // yt-dlp's progress line: its percent, then the bytes of the file so far.
  EXPECT_EQ(dl::parse_ytdlp_progress("[brprog] 42.5%[brbytes]1048576"), 0.425);
  // The byte count is read on its own and does not need a usable percentage in front of it.
  EXPECT_EQ(dl::parse_ytdlp_bytes("[brprog]Unknown %[brbytes]1048576"), 1048576u);
  // yt-dlp prints NA for a value it does not know. That must come back as no count, not as zero.
  EXPECT_FALSE(dl::parse_ytdlp_bytes("[brprog] 42.5%[brbytes]NA"));
  EXPECT_FALSE(dl::parse_ytdlp_bytes("[download] 1.00MiB"));
}

// A link that sends the first half of a real clip and then random bytes
// without end and without a length: the download stops at its bound, with
// nothing left behind. (The server stops by itself at 256 MiB.)
TEST(RealYtDlp, ALinkWhoseBodyNeverEndsIsStoppedAtItsBound) {
  // Half of a real clip, so that the answer starts out like a genuine mp4.
  std::string head = read_file(source_test::av_clip("link3s.mp4", 320, 240, 25, 3.0));
  head.resize(head.size() / 2);
  constexpr std::uint64_t kServerCap = 256ull << 20;
  // Written by the server's handler and read by the test, hence atomic. It and the clip's head are
  // declared before the server because the handler holds references to both.
  std::atomic<std::uint64_t> sent{0};
  test_support::RawHttpServer server({{"/endless.mp4", [&](int socket, const std::atomic<bool>& stop) {
    using test_support::RawHttpServer;
    // There is no Content-Length, and in HTTP/1.0 the body then lasts until the connection closes,
    // so the client cannot know the size beforehand.
    if (!RawHttpServer::send_all(socket, "HTTP/1.0 200 OK\r\nContent-Type: video/mp4\r\n\r\n", stop)) return;
    if (!RawHttpServer::send_all(socket, head, stop)) return;
    sent += head.size();
    // The fixed seed gives the same bytes on each run.
    std::mt19937_64 random(7);
    std::string block(64 * 1024, '\0');
    // The count is not reset per connection, so the cap covers all requests to this server
    // together.
    while (sent < kServerCap) {
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        const auto word = random();
        std::memcpy(block.data() + i, &word, 8);
      }
      // Failure to send ends the handler, which is how it stops once the downloader has gone.
      if (!RawHttpServer::send_all(socket, block, stop)) return;
      sent += block.size();
    }
  }}});
  const auto downloads = source_test::work_dir() / "endless-downloads";
  const double link_secs = 3.0;
  const auto bound = dl::download_bound(link_secs);
  auto got = link::download_video_source(nullptr, "ev", server.url("/endless.mp4"), downloads, 720, link_secs);
  ASSERT_FALSE(got);
  const auto message = error::classify(got.error());
  // Adding 500'000 before the division rounds to the nearest megabyte: 1'600'000 bytes would read
  // as 2, not 1.
  EXPECT_EQ(message.msg, i18n::with(i18n::msg("error.link.tooLarge"), "megabytes", std::to_string((bound + 500'000) / 1'000'000)));
  EXPECT_FALSE(message.support);
  // Sent: what the download took, plus what the sockets held when it stopped.
  std::printf("endless link: bound %llu bytes, server sent %llu\n", static_cast<unsigned long long>(bound),
              static_cast<unsigned long long>(sent.load()));
  EXPECT_GE(sent, bound);
  // Allows 16 MiB on top of the bound for data already in the socket buffers or sent before the
  // stop took effect.
  EXPECT_LT(sent, bound + (16ull << 20));
  // The partial file has to be gone as well, or a later search by id could take it for a finished
  // download.
  EXPECT_TRUE(fs::is_empty(downloads));
}

// A redirect to a local file and an empty answer are no videos: refused as
// such at once, with nothing support could do.
TEST(RealYtDlp, LinksThatHoldNoVideoAreRefusedWithoutSupport) {
  source_test::work_dir();  // the tools' folder
  std::atomic<int> redirects{0};
  test_support::RawHttpServer server({
      {"/moved", [&](int socket, const std::atomic<bool>& stop) {
         // Counts the requests, so that the check after the loop can tell whether a second attempt
         // was made.
         ++redirects;
         test_support::RawHttpServer::send_all(
             socket, "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", stop);
       }},
      {"/empty", [](int socket, const std::atomic<bool>& stop) {
         test_support::RawHttpServer::send_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                               stop);
       }},
  });
  const struct {
    const char* path;
    const char* key;
  } cases[] = {{"/moved", "error.link.unsupported"}, {"/empty", "error.link.noInfo"}};
  for (const auto& c : cases) {
    // Two attempts are allowed and the wait is zero, so a retry of the redirect would really
    // happen and raise the count to 2.
    auto probe = dl::probe_link(server.url(c.path), dl::RetryPolicy{std::chrono::milliseconds(0), 2});
    ASSERT_FALSE(probe) << c.path << " probed as " << probe->duration_secs << " s";
    const auto message = error::classify(probe.error());
    EXPECT_EQ(message.msg.key, c.key) << c.path << ": " << error::display(probe.error());
    EXPECT_FALSE(message.support) << c.path;
  }
  EXPECT_EQ(redirects, 1);  // not tried again
}

}  // namespace
