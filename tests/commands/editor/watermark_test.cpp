/*
 * Checks the commands that save, list and delete logo images, calling them by name and looking at
 * both the reply and the files on disk. Source images are written outside the data directory, so a
 * save has to bring the image into the logos folder and a delete has to tell the two places apart.
 * Each path a save returns is used as it stands, to compare with the listing or to pass to
 * deletion.
 */
#include "commands/watermark.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "editor_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::expected_message;

class Watermarks : public test_support::CommandTest {
 protected:
  // A file with `bytes` in a folder outside the data directory.
  fs::path outside(const std::string& name, const std::string& bytes) {
    fs::path path = editor_test::media_dir() / "logos-src" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path logos() const { return data_dir() / "logos"; }
  static std::string png() { return std::string("\x89PNG\r\n\x1a\n", 8) + "rest"; }
};

TEST_F(Watermarks, SavedImagesKeepTheirExtensionAndListNewestNameFirst) {
  EXPECT_EQ(ok("list_watermarks"), json::array());
  auto first = ok("save_watermark", {{"path", outside("logo.PNG", png()).string()}});
  auto second = ok("save_watermark", {{"path", outside("photo.jpeg", "\xFF\xD8\xFF\xE0jfif").string()}});
  // The length 16 is given because the header holds zero bytes: without it the string would end
  // after "RIFF" and the 0x10 byte, and the file would have no "WEBP" mark.
  auto third = ok("save_watermark", {{"path", outside("mark.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)).string()}});
  for (const auto& saved : {first, second, third}) {
    fs::path path(saved.get<std::string>());
    EXPECT_EQ(path.parent_path(), logos());
    EXPECT_EQ(path.stem().string().size(), 36u);  // a UUID
  }
  EXPECT_EQ(fs::path(first.get<std::string>()).extension(), ".PNG");
  // A sub-folder named like an image and other files are left out.
  fs::create_directories(logos() / "folder.png");
  std::ofstream(logos() / "anim.gif") << "GIF89a";
  std::vector<std::string> expected{first, second, third};
  // File names are random, so the order of saving says nothing about the order of the listing. All
  // three share one folder, so sorting the full paths downwards sorts by file name.
  std::sort(expected.begin(), expected.end(), std::greater<>());
  EXPECT_EQ(ok("list_watermarks"), json(expected));
}

TEST_F(Watermarks, OnlyImagesAreSaved) {
  const auto gif = outside("anim.gif", "GIF89a");
  const auto bare = outside("logo", png());
  // The extension is an accepted one here, so only a look at the content can refuse this file.
  const auto fake = outside("notes.png", "just text");
  const std::string missing = (editor_test::media_dir() / "none.png").string();
  auto unsupported = [](const std::string& ext) {
    return error::invalid_input(i18n::with(i18n::msg("error.watermark.unsupported"), "ext", ext));
  };
  EXPECT_EQ(failure("save_watermark", {{"path", gif.string()}}), expected_message(unsupported("gif")));
  // The check above builds its text through the same message lookup; this literal pins the words
  // the user reads.
  EXPECT_EQ(failure("save_watermark", {{"path", gif.string()}}),
            "Brolvek can't use .gif files as a logo. Use a PNG, JPG or WebP image.");
  EXPECT_EQ(failure("save_watermark", {{"path", bare.string()}}), expected_message(unsupported("")));
  EXPECT_EQ(failure("save_watermark", {{"path", fake.string()}}),
            expected_message(error::invalid_input(i18n::msg("error.watermark.notImage"))));
  EXPECT_EQ(failure("save_watermark", {{"path", missing}}), expected_message(error::not_found("File not found: " + missing)));
  // No refused save leaves a partial or copied file behind.
  EXPECT_EQ(ok("list_watermarks"), json::array());
}

TEST_F(Watermarks, DeletionStaysInsideTheFolder) {
  const auto saved = ok("save_watermark", {{"path", outside("logo.png", png()).string()}}).get<std::string>();
  const auto victim = outside("victim.png", png());
  // A link inside the folder that leads to another folder.
  fs::create_directory_symlink(victim.parent_path(), logos() / "escape");
  const auto outside_message = expected_message(error::internal("path outside logos directory"));
  // Four ways out of the folder: through a linked directory, through "..", by a plain outside
  // path, and by a relative path. The last ends in the name of a logo that does exist, and it is
  // refused all the same.
  for (const auto& path : {(logos() / "escape" / "victim.png").string(), (logos() / ".." / "x.png").string(),
                           victim.string(), std::string("logos/") + fs::path(saved).filename().string()}) {
    EXPECT_EQ(failure("delete_watermark", {{"path", path}}), outside_message) << path;
  }
  EXPECT_TRUE(fs::exists(victim));

  // A link to an outside file is removed itself; what it leads to stays.
  fs::create_symlink(victim, logos() / "link.png");
  EXPECT_EQ(ok("delete_watermark", {{"path", (logos() / "link.png").string()}}), nullptr);
  EXPECT_TRUE(fs::exists(victim));

  std::ofstream(logos() / "notes.txt") << "x";
  // Deletion goes by place, not by kind: a text file directly inside the folder can be removed
  // too.
  EXPECT_EQ(ok("delete_watermark", {{"path", (logos() / "notes.txt").string()}}), nullptr);
  EXPECT_EQ(ok("delete_watermark", {{"path", saved}}), nullptr);
  EXPECT_EQ(ok("delete_watermark", {{"path", saved}}), nullptr);  // already gone
  EXPECT_FALSE(fs::exists(saved));
  fs::create_directories(logos() / "folder.png");
  EXPECT_NE(call("delete_watermark", {{"path", (logos() / "folder.png").string()}}).status, 200);  // not a file
  EXPECT_TRUE(fs::is_directory(logos() / "folder.png"));
}

}  // namespace
