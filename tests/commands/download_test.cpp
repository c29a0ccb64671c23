/*
 * Checks the text handling and file naming around downloads: reading yt-dlp output, turning clip
 * titles into file names, copying clips and classifying a save path. The parsing and stem tests
 * work on plain strings. The others use a temporary directory, because which name is free and what
 * a path is depend on what is on disk.
 */
#include "clients/ytdlp.hpp"
#include "commands/download.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_db.hpp"

namespace {

namespace fs = std::filesystem;
namespace dl = commands::download;

// A percentage counts only after the marker and comes back as a fraction, 42.5 as 0.425. Of two
// markers in a line the first is used. Values are held between 0 and 1, so 150% gives 1.0 and -3%
// gives 0.0, while a line without the marker or without a number gives no value.
TEST(YtDlpProgress, MarkerLines) {
  using clients::ytdlp::parse_ytdlp_progress;
  EXPECT_EQ(parse_ytdlp_progress("[brprog] 42.5%"), 0.425);
  EXPECT_EQ(parse_ytdlp_progress("x [brprog]  7.0%% [brprog] 99%"), 0.07);
  EXPECT_EQ(parse_ytdlp_progress("[brprog]150%"), 1.0);
  EXPECT_EQ(parse_ytdlp_progress("[brprog]-3%"), 0.0);
  EXPECT_FALSE(parse_ytdlp_progress("[download]  42.5%"));
  EXPECT_FALSE(parse_ytdlp_progress("[brprog] N/A%"));
  EXPECT_FALSE(parse_ytdlp_progress("[brprog]"));
}

// Lines starting with `ERROR:` are trimmed and joined, and warnings are dropped. Without such a
// line the last non-blank one is used, free of its carriage return; blank output gives an empty
// string.
TEST(YtDlpErrors, ErrorLinesElseTheLastLine) {
  EXPECT_EQ(clients::ytdlp::ytdlp_error_line("WARNING: a\nERROR: b\n  ERROR: c  \n"), "ERROR: b\nERROR: c");
  EXPECT_EQ(clients::ytdlp::ytdlp_error_line("first\r\nlast\r\n\r\n"), "last");
  EXPECT_EQ(clients::ytdlp::ytdlp_error_line(""), "");
  EXPECT_EQ(clients::ytdlp::ytdlp_error_line(" \n\t\n"), "");
}

TEST(ClipCopies, StemsAreSafeFileNames) {
  struct Case {
    const char* title;
    const char* stem;
  };
  // Forbidden, control and space characters become a space, and a run of them collapses into one,
  // so `? ` gives a single space. Dots and spaces at the end are cut, and if nothing is left the
  // clip id takes the title's place.
  const Case cases[] = {
      {"Why? Because: reasons", "Why Because reasons"},
      {"a/b\\c|d*e\"f<g>h", "a b c d e f g h"},
      {"  tabs\tand\u00a0spaces  ", "tabs and spaces"},
      {"ctl\x01\u0085x", "ctl x"},
      {". . . ", "clip-1"},
      {"", "clip-1"},
      {"Caf\u00e9 \U0001F600 ok...", "Caf\u00e9 \U0001F600 ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(dl::clip_file_stem(c.title, "clip-1"), c.stem) << c.title;

  std::string words = "ab";
  for (int i = 0; i < 20; ++i) words += "wxyz. ";  // 122 characters
  EXPECT_EQ(dl::clip_file_stem(words, "id"), words.substr(0, 78));  // 80 kept, then ". " dropped from the end
  // Two more characters in front move the cut: 4 + 12 × 6 + 4 = 80 now ends right after `wxyz`, so
  // nothing is trimmed.
  EXPECT_EQ(dl::clip_file_stem("xy" + words, "id"), ("xy" + words).substr(0, 80));
  std::string wide;
  for (int i = 0; i < 90; ++i) wide += "\u00e9";
  // Each of these letters takes two bytes in UTF-8, so 80 characters are 160 bytes.
  EXPECT_EQ(dl::clip_file_stem(wide, "id"), wide.substr(0, 160));  // characters, not bytes
}

TEST(ClipCopies, FreeNamesCountUpThenFallBackToTheId) {
  test_support::TempDir dir;
  auto folder = dir.path();
  EXPECT_EQ(dl::free_file_name(folder, "Talk", "c1", {}), folder / "Talk.mp4");
  std::ofstream(folder / "Talk.mp4") << "x";
  // The last argument lists names already promised within the batch. `Talk (2).mp4` is not on disk
  // yet but counts as taken, so the next is 3.
  EXPECT_EQ(dl::free_file_name(folder, "Talk", "c1", {folder / "Talk (2).mp4"}), folder / "Talk (3).mp4");
  // Fills 2 to 99, after which counting stops and the clip id makes the name unique.
  for (int n = 2; n <= 99; ++n) std::ofstream(folder / ("Talk (" + std::to_string(n) + ").mp4")) << "x";
  EXPECT_EQ(dl::free_file_name(folder, "Talk", "c1", {}), folder / "Talk c1.mp4");
}

TEST(ClipCopies, BatchesNameTwinsApartAndStopAtTheFirstFailure) {
  test_support::TempDir dir;
  auto source = dir.path() / "clip.mp4";
  std::ofstream(source) << "rendered";
  auto out = dir.path() / "out" / "deeper";
  // Both the target folder and its parent are missing and have to be created. The second clip has
  // the same title and must not overwrite the first.
  auto saved = dl::copy_clips(out, {{source, "Same", "a"}, {source, "Same", "b"}});
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (std::vector<std::string>{(out / "Same.mp4").string(), (out / "Same (2).mp4").string()}));
  auto empty = dl::copy_clips(dir.path() / "empty", {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // An empty batch still creates its folder.
  EXPECT_TRUE(fs::is_directory(dir.path() / "empty"));
  auto failed = dl::copy_clips(out, {{dir.path() / "gone.mp4", "Gone", "c"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, error::ErrorKind::Io);
  EXPECT_EQ(json::record::write(dl::DownloadClipsResult{{"/a.mp4"}, 2}).value(), R"({"saved":["/a.mp4"],"skipped":2})");
}

// A typed save path is checked first, as the save dialog would: a file there
// is asked about before it is replaced, a folder takes the proposed name.
TEST(SaveTargets, TellNothingFromAFileAFolderAndTheRest) {
  test_support::TempDir dir;
  std::ofstream(dir.path() / "kept.mp4") << "mine";
  fs::create_directory(dir.path() / "Videos");
  // A link is judged by what it points at, so it counts as a file that would be replaced.
  fs::create_symlink(dir.path() / "kept.mp4", dir.path() / "link.mp4");
  struct Case {
    fs::path path;
    const char* kind;
  };
  const Case cases[] = {
      {dir.path() / "new.mp4", "none"},
      {dir.path() / "missing" / "new.mp4", "none"},
      {dir.path() / "kept.mp4", "file"},
      {dir.path() / "link.mp4", "file"},
      {dir.path() / "Videos", "folder"},
      {"/dev/null", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(dl::save_target_kind(c.path), c.kind) << c.path;
}

}  // namespace
