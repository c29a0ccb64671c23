/*
 * Checks how font files are read, grouped into families, saved and deleted by the user, and found
 * by the subtitle renderer. A script generates the sample fonts once, and the tests copy them
 * under other names or into other folders to set up each situation. The FontFiles tests call the
 * config functions directly, while the Fonts tests go through the command dispatcher, where saved
 * files land in the data folder and are merged with the built-in ones. The last test runs ffmpeg
 * on a subtitle file that names each built-in family and reads the chosen fonts from its debug
 * output.
 */
#include "commands/font.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "clients/ffmpeg_render.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "config/assets.hpp"
#include "editor_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::expected_message;

// The generated test fonts, made once per process.
const fs::path& test_fonts() {
  // A function-local static runs the lambda on first use and keeps the path for the whole process.
  // If the lambda throws, the static stays uninitialised and the next test to ask runs the script
  // again.
  static const fs::path dir = [] {
    fs::path out = editor_test::media_dir() / "fonts";
    auto run = clients::ffmpeg::run_captured(
        "/usr/bin/python3", {std::string(BROLVEK_SOURCE_DIR) + "/scripts/make_test_fonts.py", out.string()}, 60'000);
    // An empty run has no error text to read, hence the second check inside the message.
    if (!run || !run->success()) throw std::runtime_error("make_test_fonts failed: " + (run ? run->err : ""));
    return out;
  }();
  return dir;
}

// Kept in byte order, because the listing test compares it directly with the order list_fonts
// answers in.
const std::vector<std::string> kBuiltinFamilies = {"Anton", "Archivo", "Bangers", "Bebas Neue", "Geist",
                                                   "Inter", "Montserrat", "Oswald", "Poppins", "Rubik"};

TEST(FontFiles, NamesWeightsAndAxesAreReadAsTheTablesSay) {
  using config::fonts::parse_font_file;
  auto inter = parse_font_file(test_fonts() / "inter-light.ttf");
  ASSERT_TRUE(inter);
  EXPECT_EQ(inter->family, "Inter");  // the typographic family wins over "Inter Light"
  EXPECT_EQ(inter->full_name, "Inter Light");
  EXPECT_EQ(inter->weight, 300);
  // A font with one fixed weight has no range; variable.ttf below gives 100 to 900.
  EXPECT_FALSE(inter->wght_range);
  // An unusable font gives an empty result, just as the missing file at the end does.
  EXPECT_FALSE(parse_font_file(test_fonts() / "mac-only.ttf"));
  EXPECT_EQ(parse_font_file(test_fonts() / "german-first.ttf")->family, "Schrift");
  // This file yields the regular weight 400 as its default.
  EXPECT_EQ(parse_font_file(test_fonts() / "no-os2.ttf")->weight, 400);
  EXPECT_EQ(parse_font_file(test_fonts() / "variable.ttf")->wght_range, (config::fonts::WeightRange{100, 900}));
  EXPECT_EQ(parse_font_file(test_fonts() / "pair.ttc")->family, "First");  // a collection's first font only
  EXPECT_FALSE(parse_font_file(test_fonts() / "missing.ttf"));
}

TEST(FontFiles, FamiliesAreOrderedByTheirBytesAndFoundWithoutCase) {
  const fs::path user = editor_test::media_dir() / "case-fonts";
  fs::create_directories(user);
  for (const char* file : {"zilla.ttf", "lower-anton.ttf", "upper-anton.ttf", "pair.ttc", "mac-only.ttf"})
    fs::copy_file(test_fonts() / file, user / file, fs::copy_options::overwrite_existing);
  std::vector<std::string> families;
  // The first folder doesn't exist, and the scan must treat it as empty instead of failing. The
  // unusable mac-only.ttf in the second folder is likewise skipped and adds no family.
  for (const auto& font : config::fonts::scan_font_dirs(editor_test::media_dir() / "no-such-folder", user))
    families.push_back(font.family);
  // Byte order puts capitals before small letters, so "anton" comes after "Zilla". Families that
  // differ only in case stay separate here.
  EXPECT_EQ(families, (std::vector<std::string>{"Anton", "First", "Zilla", "anton"}));
  auto found = config::fonts::find_family("ANTON", editor_test::media_dir() / "none", user);
  ASSERT_TRUE(found);
  // Both "Anton" and "anton" match without case; the one that is first in byte order is returned.
  EXPECT_EQ(found->family, "Anton");
  EXPECT_EQ(found->faces.at(0).full_name, "Anton Bold");
  EXPECT_FALSE(config::fonts::find_family("Nobody", user, user));
}

class Fonts : public test_support::CommandTest {
 protected:
  // Gives a null value when no such family is listed, so a test can check for absence by comparing
  // with nullptr.
  json family(const std::string& name) {
    for (const auto& font : ok("list_fonts"))
      if (font["family"] == name) return font;
    return nullptr;
  }
  // Copies a generated font under a chosen name, so that a test can vary the extension or its case
  // while the contents stay known.
  fs::path copy_as(const std::string& from, const std::string& name) {
    fs::path target = editor_test::media_dir() / "to-save" / name;
    fs::create_directories(target.parent_path());
    fs::copy_file(test_fonts() / from, target, fs::copy_options::overwrite_existing);
    return target;
  }
};

TEST_F(Fonts, TheBuiltInFamiliesAreInstalledAndListed) {
  const auto fonts = ok("list_fonts");
  std::vector<std::string> families;
  for (const auto& font : fonts) {
    families.push_back(font["family"]);
    EXPECT_EQ(font["is_builtin"], true);
    EXPECT_EQ(font["wght_range"], nullptr);
  }
  EXPECT_EQ(families, kBuiltinFamilies);
  const auto inter = family("Inter");
  std::vector<int> weights;
  for (const auto& face : inter["faces"]) weights.push_back(face["weight"]);
  // Faces come sorted by weight. These six built-in ones are the base for the counts in the next
  // test.
  EXPECT_EQ(weights, (std::vector<int>{400, 500, 600, 700, 800, 900}));
  EXPECT_EQ(fs::path(inter["path"].get<std::string>()), config::assets::fonts_dir() / "Inter-400.ttf");
  const auto body = call("list_fonts").body;
  // The order of keys is checked on the raw text because nlohmann::json sorts the keys of a parsed
  // object.
  EXPECT_TRUE(body.starts_with(R"([{"family":"Anton","path":)")) << body.substr(0, 200);
  EXPECT_NE(body.find(R"("is_builtin":true,"faces":[{"path":)"), std::string::npos);
}

TEST_F(Fonts, UserFontsAreSavedJoinedAndDeleted) {
  auto saved = ok("save_font", {{"path", copy_as("inter-light.ttf", "Light.TTF").string()}});
  EXPECT_EQ(saved["family"], "Inter");
  EXPECT_EQ(saved["is_builtin"], false);
  // The extension keeps the case it was given.
  EXPECT_EQ(fs::path(saved["path"].get<std::string>()).extension(), ".TTF");
  EXPECT_EQ(fs::path(saved["path"].get<std::string>()).parent_path(), data_dir() / "fonts");
  // The answer to a save lists just the saved face, although the Inter family already has six
  // built-in ones.
  EXPECT_EQ(saved["faces"], json::array({{{"path", saved["path"]}, {"weight", 300}}}));

  // A user copy of a built-in family joins it; the family stays built-in.
  ok("save_font", {{"path", (config::assets::fonts_dir() / "Inter-400.ttf").string()}});
  const auto inter = family("Inter");
  EXPECT_EQ(inter["is_builtin"], true);
  // Six built-in faces plus the two saved ones, weights 300 and 400.
  ASSERT_EQ(inter["faces"].size(), 8u);
  EXPECT_EQ(inter["faces"][0]["weight"], 300);
  // Two faces now have the weight 400, and the built-in one must come before the user's copy.
  EXPECT_EQ(fs::path(inter["faces"][1]["path"].get<std::string>()).parent_path(), config::assets::fonts_dir());
  EXPECT_EQ(fs::path(inter["faces"][2]["path"].get<std::string>()).parent_path(), data_dir() / "fonts");
  // The family's own path stays on the built-in 400 face even though a lighter face now leads the
  // list.
  EXPECT_EQ(fs::path(inter["path"].get<std::string>()), config::assets::fonts_dir() / "Inter-400.ttf");

  ok("save_font", {{"path", copy_as("variable.ttf", "flex.ttf").string()}});
  EXPECT_EQ(family("Flex")["wght_range"], json::array({100, 900}));

  EXPECT_EQ(ok("delete_font", {{"family", "Inter"}}), nullptr);
  // Deleting removes the user's two faces, so 8 becomes 6.
  EXPECT_EQ(family("Inter")["faces"].size(), 6u);  // the built-in faces stay
  // Deleting a family that has no user files left, or that doesn't exist, succeeds and changes
  // nothing.
  EXPECT_EQ(ok("delete_font", {{"family", "inter"}}), nullptr);
  EXPECT_EQ(ok("delete_font", {{"family", "Nobody"}}), nullptr);
  EXPECT_NE(family("Flex"), nullptr);
}

TEST_F(Fonts, FilesThatAreNoFontsAreRefused) {
  // The contents are a font that parses under its own name, so this refusal rests on the extension
  // alone. The call also creates the to-save folder that the next file is written into.
  const auto woff = copy_as("no-os2.ttf", "face.woff");
  const auto text = editor_test::media_dir() / "to-save" / "notes.ttf";
  std::ofstream(text) << "not a font";
  const std::string missing = (editor_test::media_dir() / "absent.ttf").string();
  EXPECT_EQ(failure("save_font", {{"path", woff.string()}}),
            "This isn't a font file Brolvek can use. Use a .ttf, .otf or .ttc file.");
  EXPECT_EQ(failure("save_font", {{"path", text.string()}}), "Brolvek couldn't read this font file.");
  EXPECT_EQ(failure("save_font", {{"path", copy_as("mac-only.ttf", "mac.ttf").string()}}),
            "Brolvek couldn't read this font file.");
  EXPECT_EQ(failure("save_font", {{"path", missing}}), expected_message(error::not_found("File not found: " + missing)));
  // A refused file must leave nothing behind. Existence is tested first because is_empty throws
  // for a missing folder.
  EXPECT_TRUE(!fs::exists(data_dir() / "fonts") || fs::is_empty(data_dir() / "fonts"));
}

// Captions name a family; the subtitle renderer finds it among the built-in
// fonts alone (libass reports the file it chose for each style).
TEST_F(Fonts, TheSubtitleRendererFindsEveryBuiltInFamily) {
  const auto ass = data_dir() / "families.ass";
  {
    // The inner block closes the stream, so the whole file is on disk before ffmpeg opens it.
    std::ofstream out(ass);
    out << "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n[V4+ Styles]\n"
           "Format: Name, Fontname, Fontsize, PrimaryColour, Bold\n";
    for (std::size_t i = 0; i < kBuiltinFamilies.size(); ++i)
      out << "Style: S" << i << "," << kBuiltinFamilies[i] << ",20,&H00FFFFFF,0\n";
    out << "\n[Events]\nFormat: Layer, Start, End, Style, Text\n";
    // Each style needs a line of text that is visible at time 0, because libass picks a font only
    // when it renders text, and a single frame is rendered.
    for (std::size_t i = 0; i < kBuiltinFamilies.size(); ++i) out << "Dialogue: 0,0:00:00.00,0:00:01.00,S" << i << ",Zażółć\n";
  }
  // The debug level is needed to get libass's fontselect lines on the error output; the picture
  // itself goes to the null muxer.
  auto run = clients::ffmpeg::run_captured(
      "/usr/bin/ffmpeg", {"-v", "debug", "-nostdin", "-f", "lavfi", "-i", "color=size=320x240:duration=0.1", "-vf",
                          clients::ffmpeg::ass_filter(ass.string(), config::assets::fonts_dir().string()),
                          "-frames:v", "1", "-f", "null", "-"},
      60'000);
  ASSERT_TRUE(run && run->success()) << (run ? run->err : "");
  for (const auto& name : kBuiltinFamilies) {
    // Each built-in face carries "<family without blanks>-<weight name>" as its PostScript name.
    std::string postscript = name;
    // "Bebas Neue" becomes "BebasNeue", so its expected line reads "fontselect: (Bebas Neue, 400,
    // 0) -> BebasNeue-Regular, 0,". A fallback to another font would show a different name after
    // the arrow.
    std::erase(postscript, ' ');
    const auto chosen = "fontselect: (" + name + ", 400, 0) -> " + postscript + "-Regular, 0,";
    EXPECT_NE(run->err.find(chosen), std::string::npos) << chosen;
  }
}

}  // namespace
