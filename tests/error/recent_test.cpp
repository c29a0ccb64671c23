/*
 * Checks how error details lose their paths and links, are cut to length, and are kept in a short
 * log of recent errors. Redaction tests compare text in with text out; log tests go through record
 * and read back with snapshot or captured stderr. The log and the data directory outlive a single
 * test, so tests that change them reset them.
 */
#include "error/recent.hpp"

#include <gtest/gtest.h>

#include <string>

#include "error/text.hpp"

namespace {

namespace recent = error::recent;

// Clearing on both sides keeps other tests' entries out of the counts, even when an assertion ends
// a test early.
class RecentLog : public ::testing::Test {
 protected:
  void SetUp() override { recent::clear(); }
  void TearDown() override { recent::clear(); }
};

TEST(Redaction, Table) {
  struct Case {
    const char* detail;
    const char* expected;
  };
  // A path such as "/tmp/a" does not start right after a letter, digit or underscore. It runs on
  // over blanks, since file names may hold them, so five paths in a row become one marker. Quotes,
  // brackets, a line break or a colon followed by a blank end it; the colon in "/private/var/x:y"
  // does not. A relative word like "clips/a.mp4" goes because of its file ending, while
  // "video/mp4" stays.
  const Case cases[] = {
      {"failed to open C:\\Users\\me\\my clip.mp4: access denied", "failed to open <path>: access denied"},
      {"see (https://example.com/a?b=1) now", "see (<link>) now"},
      {"GET http://x.y/z failed", "GET <link>"},
      {"x/tmp/a", "x/tmp/a"},
      {"_/tmp/a", "_/tmp/a"},
      {"9/tmp/a", "9/tmp/a"},
      {"\xC3\xA9/tmp/a", "\xC3\xA9/tmp/a"},  // é is a letter
      {"HTTPS://EXAMPLE.COM/x failed", "<link>"},
      {"Https://example.com", "<link>"},
      {"open /home/me/Videos/a b.mp4: denied", "open <path>: denied"},
      {"open \"/root/x.db\" failed", "open \"<path>\" failed"},
      {"'/tmp/x' and '/var/lib/y'", "'<path>' and '<path>'"},
      {"/opt/a /mnt/b /media/c /srv/d /usr/e", "<path>"},
      {"[/dev/full]", "[<path>]"},
      {"file ./clips/a.mp4: gone", "file <path>: gone"},
      {"file ../a.mp4", "file <path>"},
      {"~/Movies/x.mov\nnext", "<path>\nnext"},
      {"\\\\server\\share\\x", "<path>"},
      {"d:/media/x.mp4`", "<path>`"},
      {"/Users/me/a.mov \xE2\x80\x94 moved", "<path> \xE2\x80\x94 moved"},
      {"\xE2\x80\x9C/Volumes/Disk/x\xE2\x80\x9D", "\xE2\x80\x9C<path>\xE2\x80\x9D"},
      {"/private/var/x:y", "<path>"},
      {"/Applications/X.app<end>", "<path><end>"},
      {"ratio 1/2 and and/or", "ratio 1/2 and and/or"},
      {"/data/user/clip.mp4: gone", "<path>: gone"},
      {"open /srv2/x (denied)", "open <path>(denied)"},
      {"a / b and /", "a / b and /"},
      {"file:///home/me/a.mp4", "<path>"},
      {"read clips/a.mp4, then", "read <path>, then"},
      {"(Videos\\x.MOV)", "(<path>)"},
      {"HTTP/1.1 and video/mp4 and km/h.", "HTTP/1.1 and video/mp4 and km/h."},
      {"ftp://host/x", "ftp:<path>"},
      {"http:/x", "http:<path>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(recent::redact(c.detail), c.expected) << c.detail;
}

TEST(Redaction, TheDataDirectoryIsRedactedWhereverItIs) {
  // The closing slash is optional when matching, as the third row shows. Inside this directory a
  // letter before the slash no longer keeps the path.
  recent::set_data_dir("/srv/custom data/brolvek/");
  const std::pair<const char*, const char*> cases[] = {
      {"open /srv/custom data/brolvek/brolvek.db: locked", "open <path>: locked"},
      {"x/srv/custom data/brolvek/artifacts/a.json", "x<path>"},
      {"file:/srv/custom data/brolvek (kept)", "file:<path>(kept)"},
  };
  for (const auto& [detail, expected] : cases) EXPECT_EQ(recent::redact(detail), expected) << detail;
  recent::set_data_dir("");
  EXPECT_EQ(recent::redact("x/srv/custom data/brolvek/a"), "x/srv/custom data/brolvek/a");
}

TEST(Redaction, LongWordsStayLinear) {
  // Many possible starts inside one long word must not rescan it from each.
  std::string word;
  for (int i = 0; i < 200000; ++i) word += "a-";
  EXPECT_EQ(recent::redact(word), word);
}

// 600 characters pass whole; of 601, the last gives way to an ellipsis.
TEST(Redaction, CutsAfterSixHundredCharacters) {
  const std::string exact(600, 'a');
  EXPECT_EQ(recent::redact_and_cut(exact), exact);
  const std::string longer(601, 'a');
  EXPECT_EQ(recent::redact_and_cut(longer), exact + "\xE2\x80\xA6");
  // Characters, not bytes: 601 two-byte characters keep 600 of them whole.
  std::string accents;
  for (int i = 0; i < 601; ++i) accents += "\xC3\xA9";
  auto cut = recent::redact_and_cut(accents);
  // 600 kept characters plus the ellipsis make 601; the kept part is 600 * 2 = 1200 bytes.
  EXPECT_EQ(error::text::length(cut), 601u);
  EXPECT_EQ(cut.substr(0, 1200), accents.substr(0, 1200));
}

TEST_F(RecentLog, SameDetailInARowIsKeptOnce) {
  recent::record("first shown", "failed at /tmp/a");
  recent::record("second shown", "failed at /tmp/b");  // redacts to the same detail
  auto entries = recent::snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].shown, "first shown");
  EXPECT_EQ(entries[0].detail, "failed at <path>");

  recent::record("other", "different");
  // This redacts to the first entry's detail again, but "different" lies between them: only the
  // newest entry is compared, so a third one is added.
  recent::record("again", "failed at /tmp/c");
  entries = recent::snapshot();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].shown, "again") << "newest first";
  EXPECT_EQ(entries[1].shown, "other");
  EXPECT_EQ(entries[2].shown, "first shown");
}

TEST_F(RecentLog, EleventhEntryPushesOutTheFirst) {
  // The details must differ, or entries in a row would merge into one.
  for (int i = 1; i <= 11; ++i) recent::record("shown " + std::to_string(i), "detail " + std::to_string(i));
  auto entries = recent::snapshot();
  ASSERT_EQ(entries.size(), recent::kCapacity);
  EXPECT_EQ(entries.front().detail, "detail 11");
  EXPECT_EQ(entries.back().detail, "detail 2");
}

TEST_F(RecentLog, JsonForm) {
  recent::RecentError entry{"1700000000", "Shown \"text\"", "detail", "Gezeigt"};
  EXPECT_EQ(recent::to_value(entry).dump(),
            R"({"at":"1700000000","shown":"Shown \"text\"","detail":"detail","message":"Gezeigt"})");
  EXPECT_EQ(recent::to_value(std::vector<recent::RecentError>{}).dump(), "[]");
}

}  // namespace

// The console gets the redacted detail, not the shown text; log writes its line without the prefix
// that record adds. Capturing has to start before the first call.
TEST_F(RecentLog, TheConsoleLineIsRedactedAsTheKeptEntry) {
  testing::internal::CaptureStderr();
  recent::record("shown", "download failed: https://example.com/v?id=1");
  recent::record("shown", "ffmpeg failed on /home/ana/Videos/holiday.mp4");
  recent::log("fonts not installed: cannot write /home/ana/.local/share/x.ttf");
  const auto console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(console,
            "error shown to user: download failed: <link>\n"
            "error shown to user: ffmpeg failed on <path>\n"
            "fonts not installed: cannot write <path>\n");
}
