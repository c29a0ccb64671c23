/*
 * Checks how the runner turns a tool's standard error into one short message. Lines are pushed in
 * order into a StderrCapture, which keeps the first error line and the last line, and error_text()
 * joins the two. A write failure is also flagged, so that its text can be classified as a full
 * disk.
 */
#include "clients/ffmpeg_run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace run = clients::ffmpeg_run;

namespace {

TEST(StderrCapture, LastLineThatIsAlsoTheFirstErrorIsReportedOnce) {
  run::StderrCapture c;
  c.push_line("Input #0, lavfi");
  c.push_line("in.mp4: Invalid data found when processing input");
  EXPECT_EQ(c.error_text(), "in.mp4: Invalid data found when processing input");
}

TEST(StderrCapture, FirstErrorIsKeptAndTheLastLineFollowsInParentheses) {
  run::StderrCapture c;
  c.push_line("[Eval @ 0x1] Undefined constant or missing '(' in 'foo'");
  c.push_line("Error initializing filter 'select'");
  c.push_line("Conversion failed!");
  // Only the first error and the last line survive; the line between them is dropped.
  EXPECT_EQ(c.error_text(), "[Eval @ 0x1] Undefined constant or missing '(' in 'foo' (Conversion failed!)");
  EXPECT_EQ(c.last_line, "Conversion failed!");
}

TEST(StderrCapture, ErrorMarkers) {
  for (const char* line : {"ERROR: unable to download", "x No such file or directory", "Error opening output files",
                           "Cannot load libcuda.so.1", "Unable to find a suitable output format for 'a'"}) {
    EXPECT_TRUE(run::is_error_line(line)) << line;
  }
  // Markers are case-sensitive, and "ERROR:" counts only at the start of a line.
  for (const char* line : {"error: lower case", "yt-dlp ERROR: not at the start", "frame=5 fps=0"}) {
    EXPECT_FALSE(run::is_error_line(line)) << line;
  }
  run::StderrCapture none;
  EXPECT_EQ(none.error_text(), "");
}

// What ffmpeg 5.1 writes when the disk fills: the write failure is the error
// kept, so the user reads that the disk is full.
TEST(StderrCapture, AWriteFailureIsTheErrorKept) {
  // The write failure comes after another line in some runs and first in one, and its text has to
  // reach error_text() either way.
  const std::vector<std::vector<std::string>> runs = {
      {"[Eval @ 0x1] something earlier", "Error writing trailer of out.mp4: No space left on device",
       "Error closing file out.mp4: No space left on device", "Conversion failed!"},
      {"av_interleaved_write_frame(): No space left on device", "Conversion failed!"},
      {"[mp4 @ 0x2] Starting second pass", "Error writing trailer of out.mp4: Disk quota exceeded"},
  };
  for (const auto& lines : runs) {
    run::StderrCapture c;
    for (const auto& line : lines) c.push_line(line);
    ASSERT_TRUE(c.write_error) << lines.front();
    EXPECT_EQ(error::classify(error::ffmpeg(c.error_text())).msg.key, "error.common.diskFull") << c.error_text();
  }
  run::StderrCapture plain;
  plain.push_line("[mp4 @ 0x2] Starting second pass: moving the moov atom to the beginning of the file");
  EXPECT_FALSE(plain.write_error);
}

TEST(StderrCapture, LongLinesAreCutByCharacters) {
  std::string exact(240, 'a');
  EXPECT_EQ(run::truncate_chars(exact), exact);
  EXPECT_EQ(run::truncate_chars(std::string(300, 'b')), std::string(240, 'b') + "\u2026");
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\u00e9";  // two bytes each
  auto cut = run::truncate_chars(wide);
  // The limit counts characters, not bytes: 240 two-byte letters and a three-byte ellipsis make
  // 483 bytes, and no letter is split.
  EXPECT_EQ(cut.size(), 240u * 2 + 3);
  EXPECT_TRUE(cut.ends_with("\u00e9\u2026"));

  run::StderrCapture c;
  // The line has 307 characters and is both the first error and the last line. Both copies have to
  // be cut alike, or the same text would appear twice.
  c.push_line("ERROR: " + std::string(300, 'x'));
  EXPECT_EQ(c.error_text(), run::truncate_chars("ERROR: " + std::string(300, 'x')));  // equal after the cut: once
}

}  // namespace
