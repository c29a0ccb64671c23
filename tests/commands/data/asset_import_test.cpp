// Library imports through the bridge: files made with lavfi imported whole and
// cut, their rows, copies and events; refusals; links with a stand-in yt-dlp;
// and the rules the import decides by.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "command_support.hpp"
#include "commands/asset_import.hpp"
#include "clients/ytdlp.hpp"
#include "config/assets.hpp"
#include "platform/shell/events.hpp"
#include "support/files.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_db.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace asset = commands::asset;
using nlohmann::json;
using store::asset::AssetKind;
using test_support::CommandTest;
using testing::HasSubstr;
using test_support::read_file;

// The static local is built on the first call and then shared, so the tests of one process write
// into one folder. A file name stands for one content here: "t.wav" is asked for by several tests
// and has to be the same tone each time, while different contents need names of their own.
const fs::path& fixtures() {
  static const fs::path dir = test_support::kept_dir("brolvek-import-fixtures");
  return dir;
}

// No codec or format is given, so ffmpeg picks them from the extension in `name`. As a .wav this
// is 16-bit mono: 44100 samples × 2 bytes × 3 s = 264600 bytes, a size the full-disk test at the
// end depends on. Shortening the tone or lowering its rate can break that test.
fs::path tone(const std::string& name) {
  return test_support::make_media(fixtures(), name,
                                  {"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100:duration=3"});
}

TEST(ImportRules, ExtensionsByKind) {
  // A null `key` means the path must be accepted and `ext` is the value returned. Otherwise `key`
  // names the refusal and `ext` is the parameter put in its message.
  struct Case {
    AssetKind kind;
    const char* path;
    const char* ext;  // accepted as this, or refused with `key`
    const char* key;
  };
  // The rows with capitals pin the lower-casing: "Loud.MP3" gives "mp3", and "anim.GIF" is refused
  // as "gif". A path without a dot is refused with an empty extension. The .mp4 and .wav rows show
  // that an extension known for one kind is still refused for another.
  const Case cases[] = {
      {AssetKind::Song, "/m/Loud.MP3", "mp3", nullptr},
      {AssetKind::Image, "/m/a.JPEG", "jpeg", nullptr},
      {AssetKind::Footage, "/m/clip.mkv", "mkv", nullptr},
      {AssetKind::Song, "/m/noext", "", "error.library.unsupportedSong"},
      {AssetKind::Sfx, "/m/a.mp4", "mp4", "error.library.unsupportedSfx"},
      {AssetKind::Footage, "/m/a.wav", "wav", "error.library.unsupportedFootage"},
      // The renderer cannot draw vector images nor play animated ones.
      {AssetKind::Image, "/m/logo.svg", "svg", "error.library.unsupportedImage"},
      {AssetKind::Image, "/m/anim.GIF", "gif", "error.library.unsupportedImage"},
  };
  for (const auto& c : cases) {
    auto checked = asset::check_extension(c.kind, c.path);
    if (!c.key) {
      ASSERT_TRUE(checked) << c.path;
      EXPECT_EQ(*checked, c.ext);
      continue;
    }
    // ASSERT leaves the test here, so error() below is not read from a result that holds a value.
    ASSERT_FALSE(checked) << c.path;
    // Compares the whole error, parameter included, so a right key with the wrong extension in it
    // fails too.
    EXPECT_EQ(checked.error(), error::invalid_input(i18n::with(i18n::msg(c.key), "ext", std::string(c.ext))));
  }
}

TEST(ImportRules, CutBitratesSectionsAndLengths) {
  // The rate follows the pixel count, with 3840x2160 (8294400 pixels) at 10000 kbps. 2560x1440 has
  // 3686400 pixels: 10000 × 3686400 / 8294400 = 4444.4, cut to 4444. 1280x720 would come to 1111
  // and is raised to the floor of 2500, which also serves when the size is unknown.
  EXPECT_EQ(asset::cut_bitrate_kbps(3840, 2160), 10000u);
  EXPECT_EQ(asset::cut_bitrate_kbps(2560, 1440), 4444u);
  EXPECT_EQ(asset::cut_bitrate_kbps(1280, 720), 2500u);
  EXPECT_EQ(asset::cut_bitrate_kbps(std::nullopt, std::nullopt), 2500u);
  EXPECT_EQ(asset::cut_bitrate_kbps(100000, 100000), 12056327u);
  // The product of these two sides just fits in 64 bits, but multiplying it by 10000 does not. The
  // answer has to stop at the largest 32-bit value instead of wrapping to a small rate.
  EXPECT_EQ(asset::cut_bitrate_kbps(4294967295u, 4294967295u), 4294967295u);

  // Arguments are the span and the full length, both in seconds. These three pin the edges: a
  // 300-second span of 601 is fetched as a section, a length of exactly 600 is not long enough,
  // and a span of 301 out of 601 is already too much.
  EXPECT_TRUE(asset::downloads_section({0, 300}, 601));
  EXPECT_FALSE(asset::downloads_section({0, 300}, 600));
  EXPECT_FALSE(asset::downloads_section({0, 301}, 601));

  // Seconds become rounded milliseconds: 2.0004 s is 2000.4 ms, stored as 2000. 0.0004 s rounds to
  // 0, which counts as no length at all, like NaN. A value beyond the integer range is pinned to
  // INT64_MAX, because converting such a double directly is undefined behaviour.
  EXPECT_EQ(asset::duration_ms_of(2.0004), 2000);
  EXPECT_EQ(asset::duration_ms_of(0.0004), std::nullopt);
  EXPECT_EQ(asset::duration_ms_of(std::nan("")), std::nullopt);
  EXPECT_EQ(asset::duration_ms_of(1e300), INT64_MAX);

  // Comparing the dumped text checks the order of the keys as well as their values. JSON has no
  // NaN, so a fraction that is not a number has to become 0.0 before it is written.
  EXPECT_EQ(asset::import_progress_json("r", "trimming", std::nan(""), "running", std::nullopt).dump(),
            R"({"request_id":"r","stage":"trimming","fraction":0.0,"status":"running","error":null})");
  EXPECT_EQ(asset::import_progress_json("r", "downloading", 1.5, "running", std::nullopt)["fraction"], 1.0);
}

TEST(ImportRules, SourcesAndTrimsDecodeStrictly) {
  // Strict decoding still lets unknown fields through: "extra" is ignored here, while the cases
  // below refuse a missing field, an unknown type and a number sent as a string.
  auto url = asset::decode_source(json::parse(R"({"type":"url","url":"https://x.test/v","title":"T","duration_secs":9,"extra":1})"));
  ASSERT_TRUE(url);
  EXPECT_EQ(url->type, asset::AssetSourceInput::Type::Url);
  EXPECT_EQ(url->duration_secs, 9);
  EXPECT_EQ(asset::decode_source(json::parse(R"({"type":"file"})")).error(), "missing field `path`");
  EXPECT_FALSE(asset::decode_source(json::parse(R"({"type":"disk","path":"/a"})")));
  EXPECT_FALSE(asset::decode_source(json::parse(R"({"type":"url","url":"u","title":"t","duration_secs":"9"})")));
  // A trim is an array of exactly two numbers. An object, a third element or a quoted number is an
  // error and is not read as "no trim".
  EXPECT_FALSE(asset::decode_trim(json::parse(R"({"start":1,"end":2})")));
  EXPECT_FALSE(asset::decode_trim(json::parse(R"([1,2,3])")));
  EXPECT_FALSE(asset::decode_trim(json::parse(R"([1,"2"])")));
  // Null decodes successfully to an empty optional. value() opens the result first, so this tells
  // "keep the whole file" apart from a decoding failure.
  EXPECT_EQ(asset::decode_trim(json(nullptr)).value(), std::nullopt);
}

TEST(ImportRules, SectionsGoBeforeTheOptionEnd) {
  // A negative start is raised to 0, and times are written with three decimals, so 12.3456 becomes
  // 12.346.
  EXPECT_EQ(clients::ytdlp::ytdlp_section_args(-3, 12.3456),
            (std::vector<std::string>{"--download-sections", "*0.000-12.346", "--force-keyframes-at-cuts"}));
  EXPECT_EQ(clients::ytdlp::ytdlp_section_args(std::nan(""), 73.25)[1], "*0.000-73.250");
  auto args = clients::ytdlp::ytdlp_audio_args("https://x.test/v", "/w/download.%(ext)s", 4, "/bin/ffmpeg");
  // yt-dlp takes whatever follows "--" as a link, not as an option. The section arguments
  // therefore have to be inserted before that marker; added at the end of the list they would be
  // read as more links to fetch.
  clients::ytdlp::append_section(args, clients::ytdlp::ytdlp_section_args(12.5, 73.25));
  // Guards the iterator arithmetic below: end() - 5 is undefined on a shorter list.
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 5, args.end()),
            (std::vector<std::string>{"--download-sections", "*12.500-73.250", "--force-keyframes-at-cuts", "--",
                                      "https://x.test/v"}));
}

// Adds to the command fixture what import tests share: building a request, reading back the
// progress events and counting what is left on disk.
class Imports : public CommandTest {
 protected:
  // Reads the event log from position 0, so a later call returns the earlier import events again
  // and counts cover the whole test so far. Events with another name are dropped. ordered_json
  // keeps the keys in the order they were sent, which lets tests compare dump() with exact text.
  std::vector<nlohmann::ordered_json> events() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : platform::shell::events::since(app.events, 0)) {
      auto parsed = nlohmann::ordered_json::parse(e.data);
      if (parsed["event"] == "library://import") out.push_back(parsed["payload"]);
    }
    return out;
  }
  // Builds the command's arguments. A null `trim` asks for the whole file. The request spells its
  // id "requestId", while the events carry the same "req-1" as "request_id".
  json import(const std::string& kind, const json& source, const json& trim, bool muted = false) {
    return {{"kind", kind}, {"source", source}, {"trim", trim}, {"muted", muted}, {"requestId", "req-1"}};
  }
  static json file(const fs::path& p) { return {{"type", "file"}, {"path", p.string()}}; }
  // Counts the direct entries of a folder, subfolders included, without going deeper. A folder
  // that does not exist sets `ec` and gives 0, so a result of 0 means either missing or empty.
  std::size_t files_in(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  }
  // Also true when no import has created the work folder yet.
  bool work_folders_gone() { return files_in(data_dir() / "cache" / "library-import") == 0; }
};

TEST_F(Imports, SongsAreCutByCopyAndStoredUnderTheirStemMuted) {
  auto source = test_support::make_media(fixtures(), "Loud Song.MP3",
                                         {"-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-c:a", "libmp3lame"});
  // The span 0.5 to 2.5 should leave 2000 ms. A cut by copy can only fall between whole MP3
  // frames, and the container adds its own padding, hence the tolerance of 150 ms below.
  auto row = ok("import_asset_from_source", import("song", file(source), json::array({0.5, 2.5})));
  EXPECT_EQ(row["kind"], "song");
  EXPECT_EQ(row["name"], "Loud Song");
  // The request left `muted` at its default of false, yet the row says true: a song is stored
  // muted whatever was asked.
  EXPECT_EQ(row["muted"], true);
  EXPECT_TRUE(row["source_url"].is_null());
  std::string stored = row["path"];
  EXPECT_EQ(fs::path(stored).parent_path(), data_dir() / "library" / "songs");
  EXPECT_EQ(fs::path(stored).extension(), ".mp3");
  EXPECT_NEAR(row["duration_ms"].get<double>(), 2000, 150);
  EXPECT_TRUE(fs::exists(source));  // the user's file stays where it was
  EXPECT_TRUE(work_folders_gone());
  auto sent = events();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().dump(), R"({"request_id":"req-1","stage":"trimming","fraction":1.0,"status":"completed","error":null})");
  // A local file has nothing to download, so the events before the last one must be in the
  // trimming stage too. Writing the bound as i + 1 < size() avoids subtracting from an unsigned
  // size.
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_EQ(sent[i]["stage"], "trimming");
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset"), 1);

  // The same file again: a second row and a second copy.
  auto again = ok("import_asset_from_source", import("song", file(source), nullptr));
  EXPECT_NE(again["id"], row["id"]);
  EXPECT_NE(again["path"], row["path"]);
  EXPECT_NEAR(again["duration_ms"].get<double>(), 4000, 150);
}

TEST_F(Imports, FootageIsReencodedWhenCutAndKeepsItsMutedChoice) {
  auto clip = test_support::make_media(fixtures(), "clip.mp4", test_support::av_clip_args(320, 240, 25, 3));
  // Footage is the kind whose `muted` choice is kept: false goes in and false is stored. The sound
  // effect below sends the same false and comes back true.
  auto row = ok("import_asset_from_source", import("footage", file(clip), json::array({1, 2}), false));
  EXPECT_EQ(row["muted"], false);
  EXPECT_EQ(fs::path(row["path"].get<std::string>()).extension(), ".mp4");
  EXPECT_NEAR(row["duration_ms"].get<double>(), 1000, 200);
  auto wav = test_support::make_media(fixtures(), "tone.wav", {"-f", "lavfi", "-i", "sine=duration=1"});
  auto sfx = ok("import_asset_from_source", import("sfx", file(wav), nullptr, false));
  EXPECT_EQ(sfx["muted"], true);
  EXPECT_EQ(fs::path(sfx["path"].get<std::string>()).parent_path(), data_dir() / "library" / "sfx");
  EXPECT_TRUE(work_folders_gone());
}

TEST_F(Imports, ImagesAreStoredWholeWithoutALength) {
  auto png = test_support::make_media(fixtures(), "still.png",
                                      {"-f", "lavfi", "-i", "testsrc2=size=64x48:duration=1", "-frames:v", "1"});
  // The trim is sent on purpose. For an image it has to be ignored, which the null length and the
  // unchanged file size below confirm.
  auto row = ok("import_asset_from_source", import("image", file(png), json::array({1, 2})));
  EXPECT_TRUE(row["duration_ms"].is_null());
  EXPECT_EQ(row["muted"], true);
  EXPECT_EQ(fs::file_size(row["path"].get<std::string>()), fs::file_size(png));
  for (const auto& e : events()) EXPECT_NE(e["status"], "running");  // nothing was cut
}

TEST_F(Imports, RefusalsSendOneFailedEventAndLeaveNothing) {
  // An empty span is refused before anything starts: no event.
  for (auto trim : {json::array({12.5, 12.5}), json::array({30, 10})}) {
    // Covers both a span of zero length and one whose end lies before its start.
    EXPECT_EQ(failure("import_asset_from_source", import("song", file(tone("t.wav")), trim)),
              "The part you selected is empty. Drag the two handles apart to choose what to keep.");
  }
  // Has to be checked before the refusals below, since events() returns everything sent during the
  // test.
  EXPECT_TRUE(events().empty());
  // A trim with one element fails while the arguments are decoded, hence status 400 and no import.
  // The count of three events further down also shows that it sent none.
  EXPECT_EQ(call("import_asset_from_source", import("song", file(tone("t.wav")), json::array({1}))).status, 400);

  auto svg = fixtures() / "logo.svg";
  // The stream is a temporary, closed at the end of the statement, so the contents are on disk
  // before the import reads the file.
  std::ofstream(svg) << "<svg xmlns='http://www.w3.org/2000/svg'/>";
  EXPECT_EQ(failure("import_asset_from_source", import("image", file(svg), nullptr)),
            "Brolvek can't add .svg files as images.");
  EXPECT_THAT(failure("import_asset_from_source", import("song", file(fixtures() / "gone.mp3"), nullptr)),
              testing::Not(testing::IsEmpty()));
  EXPECT_EQ(failure("import_asset_from_source",
                    import("image", {{"type", "url"}, {"url", "https://x.test/a.jpg"}, {"title", "A"}, {"duration_secs", 0}},
                           nullptr)),
            "Brolvek can't add images from links. Save the image to your computer and add it as a file instead.");
  auto sent = events();
  // One event for each of the three refusals that got past the trim check: the .svg, the missing
  // file and the image link.
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& e : sent) {
    // These imports fail before any cutting, so they report the "downloading" stage even for local
    // files. A failure while storing the row reports "trimming" instead.
    EXPECT_EQ(e["stage"], "downloading");
    EXPECT_EQ(e["status"], "failed");
    EXPECT_EQ(e["fraction"], 0.0);
    EXPECT_TRUE(e["error"].is_string());
  }
  EXPECT_EQ(sent[0]["error"], "Brolvek can't add .svg files as images.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset"), 0);
  EXPECT_EQ(files_in(data_dir() / "library" / "images"), 0u);
  EXPECT_TRUE(work_folders_gone());
}

// Images and sounds are judged by what they hold, not by their names: a file
// that passed on its extension alone became a card that showed or played nothing.
TEST_F(Imports, ImagesAndSoundsAreCheckedByContent) {
  // Binary mode keeps the bytes as given, and the temporary stream is closed before the path is
  // returned.
  auto write = [](const std::string& name, const std::string& bytes) {
    auto path = fixtures() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  auto png = test_support::make_media(fixtures(), "real.png",
                                      {"-f", "lavfi", "-i", "testsrc2=size=64x48:duration=1", "-frames:v", "1"});
  // A valid MP4 with a picture and no sound. Renamed to .m4a below, it can be opened without
  // trouble, so its refusal has to come from looking for an audio track and not from a read error.
  auto picture_only = test_support::make_media(
      fixtures(), "picture-only.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-c:v", "libx264", "-preset", "ultrafast"});
  // Copies instead of moving, because the original PNG is imported under its true name at the end.
  // Overwriting is allowed since copy_file would otherwise throw if the target is already there.
  auto renamed = [&](const fs::path& from, const std::string& name) {
    auto to = fixtures() / name;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
  };
  const std::string not_image = "This file isn't a PNG, JPG or WebP image, whatever its name says. Choose an image file.";
  const std::string no_sound =
      "Brolvek couldn't find any sound in this file. It may be damaged, or not an audio file. Choose another one.";
  struct Case {
    std::string kind;
    fs::path path;
    std::string message;
  };
  // The names all carry accepted extensions, so each refusal must come from the content: empty
  // files, markup or plain text, a picture named as a song, and a video without sound.
  const std::vector<Case> cases = {
      {"image", write("empty.png", ""), not_image},
      {"image", write("script.png", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>"), not_image},
      {"image", write("notes.jpg", "just some words"), not_image},
      {"song", write("notes.mp3", "just some words"), no_sound},
      {"song", write("empty.wav", ""), no_sound},
      {"song", renamed(png, "picture.mp3"), no_sound},
      {"sfx", renamed(picture_only, "silent-video.m4a"), no_sound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure("import_asset_from_source", import(c.kind, file(c.path), nullptr)), c.message) << c.path;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset"), 0);
  // Passes both when a folder was never made and when its copy was removed again.
  for (const char* folder : {"images", "songs", "sfx"}) EXPECT_EQ(files_in(data_dir() / "library" / folder), 0u) << folder;
  EXPECT_TRUE(work_folders_gone());
  // The real files still go in.
  EXPECT_EQ(ok("import_asset_from_source", import("image", file(png), nullptr))["kind"], "image");
  EXPECT_EQ(ok("import_asset_from_source", import("sfx", file(tone("real.wav")), nullptr))["kind"], "sfx");
}

// Footage is probed before it is stored: it needs a moving picture, sound or
// not, and takes its length from that picture.
TEST_F(Imports, FootageNeedsAPictureAndTakesItsLengthFromIt) {
  auto silent = test_support::make_media(
      fixtures(), "silent.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-c:v", "libx264", "-preset", "ultrafast"});
  // Having no sound is no reason to refuse footage; only the picture is required.
  auto row = ok("import_asset_from_source", import("footage", file(silent), nullptr));
  EXPECT_NEAR(row["duration_ms"].get<double>(), 2000, 100);
  // A picture shorter than its sound: the picture's length.
  auto long_sound = test_support::make_media(
      fixtures(), "long-sound.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i", "sine=duration=3",
       "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
  // The file as a whole runs 3 s because of its sound, but the picture ends after 1 s, so about
  // 1000 ms must be stored. Taking the container's length would give 3000.
  EXPECT_NEAR(ok("import_asset_from_source", import("footage", file(long_sound), nullptr))["duration_ms"].get<double>(),
              1000, 100);
  // The two imports above succeeded, so the refusals below are measured against these counts and
  // not against zero.
  const auto stored = files_in(data_dir() / "library" / "footage");
  const auto rows = count("SELECT COUNT(*) FROM asset");

  auto sound_only = test_support::make_media(fixtures(), "sound-only.mp4",
                                             {"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "aac"});
  auto cover = fixtures() / "cover.png";
  test_support::make_media(fixtures(), "cover.png", {"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1"});
  // A cover image is kept in the file as a video stream marked attached_pic. Merely looking for a
  // video stream would accept this song as footage, so the check has to leave such still pictures
  // out. Both -map options are needed to carry the sound and the cover into one file.
  auto with_cover = test_support::make_media(
      fixtures(), "song-with-cover.mp4",
      {"-f", "lavfi", "-i", "sine=duration=2", "-i", cover.string(), "-map", "0", "-map", "1", "-c:a", "aac", "-c:v",
       "png", "-disposition:v:0", "attached_pic"});
  auto text = fixtures() / "notes.mp4";
  std::ofstream(text) << "these are my notes, not a video\n";
  const std::string no_picture = "This file has no video track \u2014 it may be audio-only. Try uploading a video file instead.";
  const std::string unreadable =
      "Brolvek couldn't read this video file. It may be damaged, or in a format Brolvek can't open \u2014 try "
      "converting it to MP4, then add it again.";
  EXPECT_EQ(failure("import_asset_from_source", import("footage", file(sound_only), nullptr)), no_picture);
  EXPECT_EQ(failure("import_asset_from_source", import("footage", file(with_cover), nullptr)), no_picture);
  // Text that cannot be opened gets its own message, apart from the one for a missing picture. The
  // trim is there to show that the user still sees this message and not a failed cut.
  EXPECT_EQ(failure("import_asset_from_source", import("footage", file(text), json::array({0, 1}))), unreadable);
  EXPECT_EQ(files_in(data_dir() / "library" / "footage"), stored);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset"), rows);
  EXPECT_TRUE(work_folders_gone());
}

TEST_F(Imports, AFailedRowRemovesTheStoredCopy) {
  // Makes the database refuse the row while the rest of the import works. By then the copy is
  // already in the library, and without a row nothing would point to it, so the import has to
  // delete it.
  exec("CREATE TRIGGER no_assets BEFORE INSERT ON asset BEGIN SELECT RAISE(FAIL, 'disk trouble'); END");
  auto answer = call("import_asset_from_source", import("sfx", file(tone("t.wav")), nullptr));
  EXPECT_NE(answer.status, 200);
  EXPECT_EQ(files_in(data_dir() / "library" / "sfx"), 0u);
  auto sent = events();
  ASSERT_FALSE(sent.empty());
  // The failure comes after the file was fetched and checked, so the stage is "trimming", and the
  // fraction goes back to 0.0.
  EXPECT_EQ(sent.back()["stage"], "trimming");
  EXPECT_EQ(sent.back()["status"], "failed");
  EXPECT_EQ(sent.back()["fraction"], 0.0);
}

// A stand-in yt-dlp at the assets tree's tool path: records its arguments and
// copies a prepared file where "-o" points.
struct StandInYtDlp {
  // Writes a shell script that puts one argument per line into `record`, prints a progress line of
  // 50.0%, then skips ahead to "-o" and copies `payload` there with %(ext)s replaced by `ext`. The
  // record is overwritten on each run, so it shows the latest call alone.
  StandInYtDlp(const fs::path& record, const fs::path& payload, const std::string& ext) {
    path = config::assets::bundled_tool_path("yt-dlp");
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << record.string()
                        << "'\necho '[brprog] 50.0%'\nwhile [ \"$1\" != -o ]; do shift; done\n"
                        << "out=$(echo \"$2\" | sed 's/%(ext)s/" << ext << "/'); cp '" << payload.string()
                        << "' \"$out\"\n";
    // Without the execute bit the script could not be started as a program.
    fs::permissions(path, fs::perms::owner_all);
  }
  // Removes the script so that later tests in this process do not pick it up. The error code
  // overload keeps a failed removal from throwing out of the destructor.
  ~StandInYtDlp() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  fs::path path;
};

TEST_F(Imports, LinksDownloadWithProgressAndLongOnesOnlyTheirSection) {
  // The process id keeps test processes running side by side from overwriting each other's record.
  auto record = fixtures() / ("argv-" + std::to_string(::getpid()));
  auto m4a = test_support::make_media(fixtures(), "link.m4a",
                                      {"-f", "lavfi", "-i", "sine=frequency=500:duration=3", "-c:a", "aac"});
  StandInYtDlp tool(record, m4a, "m4a");
  // 601 seconds is what the link claims; the file the script delivers lasts 3. The choice between
  // a section and a full download rests on the claimed length.
  json source = {{"type", "url"}, {"url", "https://x.test/watch?v=1"}, {"title", "From the web"}, {"duration_secs", 601}};
  auto row = ok("import_asset_from_source", import("song", source, json::array({0, 300})));
  EXPECT_EQ(row["name"], "From the web");
  EXPECT_EQ(row["source_url"], "https://x.test/watch?v=1");
  // Being close to 3000 shows that the length is measured on the delivered file, not taken from
  // the claimed 601 or the requested 300.
  EXPECT_NEAR(row["duration_ms"].get<double>(), 3000, 150);  // not cut again after the section
  auto argv = read_file(record);
  // The newlines match the record's one argument per line, so this checks three whole neighbouring
  // arguments.
  EXPECT_THAT(argv, HasSubstr("--download-sections\n*0.000-300.000\n--force-keyframes-at-cuts\n"));
  EXPECT_THAT(argv, testing::EndsWith("--\nhttps://x.test/watch?v=1\n"));
  auto sent = events();
  ASSERT_GE(sent.size(), 2u);
  // The script's "50.0%" arrives as a fraction of 0.5, the first event of this import.
  EXPECT_EQ(sent.front().dump(),
            R"({"request_id":"req-1","stage":"downloading","fraction":0.5,"status":"running","error":null})");

  // A short link is fetched whole, then cut.
  source["duration_secs"] = 600;
  // At 600 seconds the link no longer counts as long, so the whole 3-second file arrives and is
  // cut here to 0.5–1.5, about 1000 ms.
  auto cut = ok("import_asset_from_source", import("song", source, json::array({0.5, 1.5})));
  EXPECT_THAT(read_file(record), testing::Not(HasSubstr("--download-sections")));
  EXPECT_NEAR(cut["duration_ms"].get<double>(), 1000, 150);
  EXPECT_TRUE(work_folders_gone());
}

TEST_F(Imports, WhatAKilledImportLeftGoesAtStartUp) {
  auto stale = data_dir() / "cache" / "library-import" / "left-by-a-crash";
  fs::create_directories(stale);
  std::ofstream(stale / "download.mp4") << "x";
  // A copy stored by an import killed before its row was written; an item's
  // own copy and a font beside the library's folders stay.
  auto row = ok("import_asset_from_source", import("song", file(tone("kept.wav")), nullptr));
  auto orphan = data_dir() / "library" / "songs" / "left-by-a-kill.wav";
  std::ofstream(orphan) << "x";
  auto font = data_dir() / "library" / "fonts" / "Mine.ttf";
  fs::create_directories(font.parent_path());
  std::ofstream(font) << "x";
  // Runs the start-up steps on the app that already holds the row and the planted files, as a
  // restart after a kill would.
  ASSERT_TRUE(start::setup(app).has_value());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(row["path"].get<std::string>()));
  EXPECT_TRUE(fs::exists(font));
}

TEST_F(Imports, PagesListTheUsersItemsThenBuiltins) {
  for (int i = 0; i < 3; ++i) ok("import_asset_from_source", import("sfx", file(tone("t.wav")), nullptr));
  for (const char* path : {"sfx/pop.wav", "sfx/slap.wav"}) {
    // This `file` hides the fixture's helper of the same name until the end of the loop body.
    auto file = config::assets::root() / path;
    fs::create_directories(file.parent_path());
    // A single byte is enough, so built-in items must be listed without being readable as sound.
    std::ofstream(file) << "x";
  }
  // The offset counts through both groups as one list: skipping 2 of the 3 imported items leaves
  // one of them, followed by the 2 built-ins. A query of one space filters nothing.
  auto page = ok("list_assets_page", {{"kind", "sfx"}, {"offset", 2}, {"limit", 10}, {"query", " "}, {"tags", json::array()}});
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0]["is_builtin"], false);
  EXPECT_EQ(page[1]["id"], "builtin:sfx/pop.wav");
  EXPECT_EQ(page[2]["id"], "builtin:sfx/slap.wav");
  // Items made in the same second: page by page each comes once, in the
  // order of one whole page, and a filter they all pass keeps that order.
  auto whole = ok("list_assets_page", {{"kind", "sfx"}, {"offset", 0}, {"limit", 10}, {"query", ""}, {"tags", json::array()}});
  ASSERT_EQ(whole.size(), 5u);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // Single-item pages are the hardest case for ties: if equal times had no fixed order between
    // queries, an item could show up on two pages and another on none.
    auto one = ok("list_assets_page", {{"kind", "sfx"}, {"offset", i}, {"limit", 1}, {"query", ""}, {"tags", json::array()}});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["id"], whole[i]["id"]) << i;
  }
  // A capital "T" has to find the items named "t", so the search ignores case.
  auto named = ok("list_assets_page", {{"kind", "sfx"}, {"offset", 0}, {"limit", 3}, {"query", "T"}, {"tags", json::array()}});
  ASSERT_EQ(named.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(named[i]["id"], whole[i]["id"]) << i;
  // Query and tag must both match, which leaves one item. Its name "Slap" is made from the file
  // name slap.wav.
  auto tagged = ok("list_assets_page", {{"kind", "sfx"}, {"offset", 0}, {"limit", 10}, {"query", "SLAP"}, {"tags", {"censor"}}});
  ASSERT_EQ(tagged.size(), 1u);
  EXPECT_EQ(tagged[0]["name"], "Slap");
  // Leaving out `tags` is a bad request; an empty array is how a caller asks for no tag filter.
  EXPECT_EQ(call("list_assets_page", {{"kind", "sfx"}, {"offset", 0}, {"limit", 10}, {"query", ""}}).status, 400);
}

}  // namespace

namespace {

// Runs `body` in a child whose `dir` is a fresh file system of `bytes`, so
// that writes there meet a full disk; what it wrote to its pipe.
std::string on_a_small_disk(const fs::path& dir, std::size_t bytes, const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string report = "no private mount";
    const auto options = "size=" + std::to_string(bytes);
    // The order matters. The namespace is split off first, then every mount in it is made private,
    // because shared mounts would pass the new tmpfs on to the parent's namespace. The small file
    // system is mounted last.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      report = body();
    }
    // The pipe carries the result back, since memory changed in the child is not seen by the
    // parent. The child then leaves through _exit, which skips the exit handlers and buffered
    // output it inherited from the test program.
    [[maybe_unused]] const auto sent = ::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buffer[512];
  // Reads until end of file, which comes once no write end is open; that is why the parent closes
  // its own first. Reading comes before waitpid because a child with a report larger than the
  // pipe's buffer would block while the parent waited for it.
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return report;
}

}  // namespace

// A copy into the library that meets a full disk says so, and leaves nothing
// behind to take the space the next import needs.
TEST(ImportOntoAFullDisk, SaysTheDiskIsFullAndKeepsNoPartialCopy) {
  test_support::TempDir data;
  config::assets::set_root(data.path() / "assets");  // tools from the PATH
  const auto library = data.path() / "library";
  fs::create_directories(library);
  const auto larger = tone("larger-than-the-disk.wav");
  const auto smaller = test_support::make_media(fixtures(), "fits-on-the-disk.wav",
                                                {"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=8000:duration=1"});
  // The sizes must lie on either side of the 160 KiB disk. The large tone has 264600 bytes of
  // sound, above 204800; the small one has 8000 × 2 = 16000, far below 65536. The gaps leave room
  // for headers and the file system's own use.
  ASSERT_GT(fs::file_size(larger), 200u * 1024);
  ASSERT_LT(fs::file_size(smaller), 64u * 1024);
  // Calls the worker directly with the data folder, without going through the command bridge, so
  // this test needs no app or database.
  const auto import = [&](const fs::path& source) {
    return commands::asset::import_asset_worker(data.path(), AssetKind::Sfx, {commands::asset::AssetSourceInput::Type::File, source.string()},
                                                std::nullopt, {});
  };
  // The body runs in the child, where a failed EXPECT would not reach the parent's test result. It
  // therefore puts its findings into one string for the parent to compare.
  const auto report = on_a_small_disk(library, 160 * 1024, [&] {
    const auto failed = import(larger);
    if (failed) return std::string("the copy succeeded");
    const auto shown = error::user_message(failed.error());
    std::string out = shown.msg.key + (shown.support ? " support" : "");
    // Walks the subfolders too, as the copy goes below the library folder. A leftover file would
    // add its name to the report and so show up in the failed comparison.
    for (const auto& entry : fs::recursive_directory_iterator(library)) {
      if (entry.is_regular_file()) out += " left " + entry.path().filename().string();
    }
    // If part of the large copy still filled the disk, the small file would not fit. Its success
    // shows that the space was really given back.
    out += import(smaller) ? " next fits" : " next fails";
    return out;
  });
  // An exact match also rules out the " support" mark, leftover names and the fallback texts for a
  // missing pipe or mount.
  EXPECT_EQ(report, "error.common.diskFull next fits");
}
