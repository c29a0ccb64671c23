// The runner with real ffmpeg runs and small scripts standing in for tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_run.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "support/temp_dir.hpp"

namespace run = clients::ffmpeg_run;
namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

// The static is built on the first call and reused afterwards. That first call also sets the
// assets root, so code that asks for a bundled tool's path has to come after it.
const fs::path& work_dir() {
  static const fs::path p = [] {
    fs::path d = test_support::process_temp_dir("brolvek-run");
    config::assets::set_root(d / "assets");
    return d;
  }();
  return p;
}

// Each call takes the next number, tool1.sh, tool2.sh and so on, so an earlier command keeps its
// own file. The temporary stream closes at the end of its statement. This matters because Linux
// refuses to execute a file that is still open for writing.
config::process::Command script(const std::string& body) {
  static int n = 0;
  fs::path path = work_dir() / ("tool" + std::to_string(++n) + ".sh");
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
  return config::process::command(path.string());
}

TEST(RunFfmpeg, ReportsProgressAndSucceeds) {
  auto out = (work_dir() / "progress.mp4").string();
  std::vector<double> seen;
  // The lavfi source generates the picture, so no input file is needed, and "-progress pipe:1"
  // puts the progress lines on standard output for the runner to parse.
  auto done = run::run_ffmpeg({"-hide_banner", "-nostdin", "-f", "lavfi", "-i", "testsrc2=size=160x120:duration=1",
                               "-c:v", "libx264", "-preset", "ultrafast", "-progress", "pipe:1", "-nostats", "-y", out},
                              0.5, [&](double f) { seen.push_back(f); });
  ASSERT_TRUE(done) << done.error().text;
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 1.0);  // a second of output against half a second expected: clamped
  for (double f : seen) EXPECT_TRUE(f >= 0 && f <= 1.0);
  EXPECT_GT(fs::file_size(out), 0u);
}

// Puts a script at the assets tree's ffmpeg for the length of one test.
struct FakeFfmpeg {
  // The comma operator runs work_dir() first, only for its effect of setting the assets root.
  // Without it, the tool path could be worked out before the root points at the temporary tree.
  fs::path path = (work_dir(), config::assets::bundled_tool_path("ffmpeg"));
  explicit FakeFfmpeg(const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }
  // Other tests in this process run the real ffmpeg, so the script must not outlive its own test.
  ~FakeFfmpeg() { fs::remove(path); }
};

TEST(RunFfmpeg, ProgressIsOutTimeOverDurationClamped) {
  FakeFfmpeg fake(
      "echo 'out_time_us=N/A'; echo 'out_time_us=-23000'; echo 'out_time_ms=2500000'; echo '  out_time_us=2500000 ';"
      "echo 'progress=continue'; echo 'out_time_us=12000000'; exit 0\n");
  std::vector<double> seen;
  ASSERT_TRUE(run::run_ffmpeg({}, 10.0, [&](double f) { seen.push_back(f); }));
  // Against 10 seconds, 2500000 microseconds give 0.25, and 12000000 give 1.2, which is clamped to
  // 1.0. The N/A and negative times bring no call, the out_time_ms line adds no value of its own,
  // and blanks around a line are tolerated.
  EXPECT_EQ(seen, (std::vector<double>{0.25, 1.0}));
  // With a zero, negative or NaN length there is no fraction to report, so the callback stays
  // silent while the run still succeeds.
  for (double no_length : {0.0, -1.0, std::nan("")}) {
    seen.clear();
    ASSERT_TRUE(run::run_ffmpeg({}, no_length, [&](double f) { seen.push_back(f); }));
    EXPECT_TRUE(seen.empty());
  }
}

TEST(RunFfmpeg, KilledBeforeWritingAnything) {
  // In the shell, $$ is the script's own process id, so it dies by a signal with nothing on
  // standard error. The runner then has no words to quote and uses its general text.
  FakeFfmpeg fake("kill -9 $$\n");
  auto done = run::run_ffmpeg({}, 1.0, nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "ffmpeg failed.");
}

// ffmpeg 5.1 exits 0 when only its trailer could not be written.
TEST(RunFfmpeg, AWriteFailureFailsTheRunThoughTheToolExitedZero) {
  FakeFfmpeg fake("echo 'Error writing trailer of out.mp4: No space left on device' >&2; exit 0\n");
  auto done = run::run_ffmpeg({}, 1.0, nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), error::ffmpeg("Error writing trailer of out.mp4: No space left on device"));
}

TEST(RunFfmpeg, FailureKeepsTheToolsOwnWords) {
  auto missing = (work_dir() / "missing.mp4").string();
  auto done = run::run_ffmpeg({"-hide_banner", "-nostdin", "-i", missing, "-f", "null", "-"}, 1.0, nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, error::ErrorKind::Ffmpeg);
  EXPECT_EQ(done.error().text, missing + ": No such file or directory");
}

TEST(RunCommand, ProgressLinesAndErrorTextOfAnyTool) {
  std::vector<double> seen;
  // "12.5%" becomes 0.125, and the extra blanks around "100%" do no harm. Exit code 2 still yields
  // an outcome, with success false, because the tool did run.
  auto outcome = run::run_command_with_percent(
      script("echo '[brprog] 12.5%'; echo 'noise'; echo '[brprog]  100% '; echo 'ERROR: [generic] bad link' >&2;"
             "printf 'bad \\377 byte\\n' >&2; echo 'last words' >&2; exit 2\n"),
      [&](double f) { seen.push_back(f); });
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->success);
  EXPECT_EQ(seen, (std::vector<double>{0.125, 1.0}));
  // A line that is not UTF-8 does not stop the reader, so the last line still arrives.
  EXPECT_EQ(outcome->error_text, "ERROR: [generic] bad link (last words)");

  // Standard output is not taken as error text, and a line of blanks on standard error counts as
  // nothing.
  auto quiet = run::run_command(script("echo out; echo '   ' >&2; exit 0\n"));
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->success);
  EXPECT_EQ(quiet->error_text, "");
}

// A tool that cannot be started gives an error in place of an outcome, unlike one that starts and
// exits with a failure code.
TEST(RunCommand, MissingToolIsAnIoError) {
  auto outcome = run::run_command(config::process::command((work_dir() / "no-such-tool").string()));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, error::ErrorKind::Io);
}

TEST(RunCommand, ChildGetsNoTerminalInput) {
  // A tool that reads its input ends at once instead of waiting for a terminal.
  auto outcome = run::run_command(script("read line; echo \"got [$line]\" >&2; exit 0\n"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->error_text, "got []");
}

TEST(RunFfmpeg, CancelThroughTheRegistryEndsALongEncode) {
  const std::string key = "job-cancel-test";
  // The key is claimed before the encode starts, so that the later cancel by the same key reaches
  // the ffmpeg process.
  ASSERT_TRUE(config::cancel::begin(key));
  std::atomic<bool> started{false};
  // The canceller waits for the first progress call, which proves that ffmpeg is running and not
  // still starting when the cancel arrives.
  std::thread canceller([&] {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    config::cancel::cancel(key);
  });
  auto began = std::chrono::steady_clock::now();
  // "-re" reads the source at its own speed, so the 600 second encode would take about ten
  // minutes. Returning within 20 seconds therefore shows that it was ended early.
  auto done = run::run_ffmpeg({"-hide_banner", "-nostdin", "-re", "-f", "lavfi", "-i",
                               "testsrc2=size=320x240:duration=600", "-c:v", "libx264", "-preset", "ultrafast",
                               "-progress", "pipe:1", "-nostats", "-y", (work_dir() / "long.mp4").string()},
                              600.0, [&](double) { started = true; });
  // The join comes before any ASSERT that could leave the function, since destroying a thread that
  // is still joinable terminates the program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, error::ErrorKind::Ffmpeg);
  EXPECT_TRUE(config::cancel::is_cancelled());
  EXPECT_EQ(config::process::registered_count(), 0u);
  config::cancel::clear_if_current(key);
}

TEST(LineReading, LinesEndsAndInvalidBytes) {
  std::vector<std::string> lines;
  // next_line on a pipe: CRLF and LF ends, an empty line, a last line without an end.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const char text[] = "one\r\n\ntwo\nthr\xff\nfour";
  // The text fits in the pipe's buffer, so the write finishes before anyone reads. "sizeof text -
  // 1" leaves out the literal's closing zero byte, and closing the write end lets the reader see
  // the end of the input.
  ASSERT_EQ(::write(fds[1], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  ::close(fds[1]);
  config::process::Pipe pipe(fds[0]);
  run::LineReader reader(pipe);
  while (auto line = run::next_line(reader)) lines.push_back(*line);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "two"}));  // stops at the invalid line
}

}  // namespace
