/*
 * Checks where the program's asset files live, which tools it runs and which downloaded files it
 * accepts. The tests share one process-wide assets root: test_root() sets it on first use, later
 * attempts to change it are ignored, and a test that needs the root must go through that function
 * first. Files made under the root by one test stay there for the others. The manifest tests
 * follow an entry from JSON text through the platform filter to its install path, and the hosted
 * tests add the stricter rules for files described by a host's own manifest.
 */
#include "config/assets.hpp"
#include "config/library.hpp"
#include "config/sha256.hpp"
#include "pipeline/active_speaker/asd.hpp"
#include "pipeline/diarize/camplus.hpp"
#include "pipeline/diarize/gender.hpp"
#include "pipeline/faces/model.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using config::assets::ManifestFile;
using config::assets::PlatformEntry;

// The static initializer runs once, so the directory is made and registered on the first call and
// later calls return the same path. Tests can therefore run alone or in any order.
const fs::path& test_root() {
  static const fs::path root = [] {
    fs::path p = test_support::process_temp_dir("brolvek-assets-test");
    config::assets::set_root(p);
    return p;
  }();
  return root;
}

// Writes ten bytes, replacing an existing file's content. The temporary stream closes at the end
// of its statement, so the content is on file before the mode is set. The mode is given explicitly
// either way because tool lookup depends on the executable bit.
void make_file(const fs::path& p, bool executable) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), executable ? 0755 : 0644);
}

using test_support::ScopedEnv;

TEST(AssetsRootless, UsingTheRootBeforeSetRootStops) {
  // The threadsafe style starts the test binary afresh for the dying statement, so a root already
  // set by another test in this process cannot hide the failure.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(config::assets::root(), "assets root not initialized");
}

TEST(Assets, LayoutAndFirstSetRootWins) {
  const fs::path& root = test_root();
  // Must have no effect: every path checked below still hangs off the directory registered by
  // test_root().
  config::assets::set_root("/somewhere/else");
  EXPECT_EQ(config::assets::root(), root);
  EXPECT_EQ(config::assets::model_path("lr_asd.onnx"), root / "models" / "lr_asd.onnx");
  EXPECT_EQ(config::assets::fonts_dir(), root / "fonts");
  EXPECT_EQ(config::assets::bundled_tool_path("yt-dlp"), root / "bin" / "yt-dlp");
  const std::vector<std::string_view> groups(config::assets::platform_groups().begin(),
                                             config::assets::platform_groups().end());
  // The order matters as well as the content, and the second group ties this expectation to a
  // 64-bit x86 Linux build.
  EXPECT_EQ(groups, (std::vector<std::string_view>{"common", "linux-x86_64"}));
}

TEST(Assets, ToolsComeFromTheAssetsBinThenFromPath) {
  const fs::path& root = test_root();
  // The process id keeps parallel runs apart. The directory lies beside the root, not in it, so it
  // is removed by hand below; the EXPECT checks do not return early, which lets that line run even
  // after a failure.
  fs::path system_dir = root.parent_path() / ("brolvek-assets-path-" + std::to_string(::getpid()));
  make_file(system_dir / "brolvek-tool-a", true);
  make_file(system_dir / "brolvek-tool-b", true);
  make_file(root / "bin" / "brolvek-tool-a", true);
  make_file(root / "bin" / "brolvek-tool-b", false);  // not executable: not used
  // The list splits into a missing directory, an empty entry and the real one. The lookup has to
  // pass over the first two to reach brolvek-tool-b.
  ScopedEnv path("PATH", ("/nonexistent::" + system_dir.string()).c_str());

  EXPECT_EQ(config::assets::tool_path("brolvek-tool-a"), root / "bin" / "brolvek-tool-a");
  EXPECT_EQ(config::assets::tool_path("brolvek-tool-b"), system_dir / "brolvek-tool-b");
  // A tool found nowhere still yields a path, the one it would have in the assets bin, so a
  // returned path is no proof that the file exists.
  EXPECT_EQ(config::assets::tool_path("brolvek-tool-missing"), root / "bin" / "brolvek-tool-missing");
  fs::remove_all(system_dir);
}

TEST(Assets, WindowsToolNamesTakeTheExeExtension) {
  EXPECT_EQ(config::assets::windows_tool_file_name("yt-dlp"), "yt-dlp.exe");
  EXPECT_EQ(config::assets::windows_tool_file_name("llama-server"), "llama-server.exe");
  // An existing extension is replaced, not added to: the result is ffmpeg.exe, not ffmpeg.bin.exe.
  EXPECT_EQ(config::assets::windows_tool_file_name("ffmpeg.bin"), "ffmpeg.exe");
}

TEST(Assets, PathListsJoinByPlatformRules) {
  struct Case {
    std::vector<std::string> entries;
    std::optional<std::string> unix_list;
    std::optional<std::string> windows_list;
  };
  // An empty optional means the entries cannot be written as one list. The Unix form has no way to
  // quote, so the colon in C:\x;y rules it out; the Windows form wraps that entry in quotes
  // because of its semicolon, and in turn refuses an entry that itself holds a quote. No entries
  // at all give an empty string, not a refusal.
  const std::vector<Case> cases = {
      {{"/a/bin", "/usr/bin"}, "/a/bin:/usr/bin", "/a/bin;/usr/bin"},
      {{"C:\\x;y", "D:\\z"}, std::nullopt, "\"C:\\x;y\";D:\\z"},
      {{"/has\"quote"}, "/has\"quote", std::nullopt},
      {{"/one"}, "/one", "/one"},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::assets::join_path_list(c.entries), c.unix_list);
    EXPECT_EQ(config::assets::join_path_list_windows(c.entries), c.windows_list);
  }
  // The text has four pieces, two of them empty; the empty ones are dropped.
  EXPECT_EQ(config::assets::split_path_list("/a::/b:"), (std::vector<std::string>{"/a", "/b"}));
}

TEST(Assets, ToolEnvironmentPutsTheAssetsBinFirst) {
  const fs::path& root = test_root();
  std::string bin = (root / "bin").string();
  // Without a PATH the result is the bin directory alone, with no trailing colon that would add an
  // empty entry.
  EXPECT_EQ(config::assets::tool_search_path(std::nullopt), bin);
  // The bin directory is put in front even when the list already starts with it; duplicates are
  // kept.
  EXPECT_EQ(config::assets::tool_search_path(bin + ":/usr/bin"), bin + ":" + bin + ":/usr/bin");

  ScopedEnv path("PATH", "/usr/local/bin:/usr/bin");
  auto cmd = config::process::command("yt-dlp");
  config::assets::configure_tool_env(cmd);
  // The command gets its own PATH built from the one set above, with the assets bin in front so
  // that bundled tools are found before system ones.
  EXPECT_EQ(cmd.env["PATH"], bin + ":/usr/local/bin:/usr/bin");
  EXPECT_EQ(cmd.env["DENO_DIR"], (root / "deno-cache").string());
}

TEST(Assets, BaseUrlOverride) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"https://assets.example//", "https://assets.example"},
      {"https://assets.example/mirror/", "https://assets.example/mirror"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"/", std::nullopt},
      {"///", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(config::assets::base_url_from(c.value), c.expected);
  {
    // With both variables set, the singular name wins.
    ScopedEnv env("BROLVEK_ASSET_BASE_URL", "http://localhost:9/x/");
    ScopedEnv other("BROLVEK_ASSETS_BASE_URL", "http://localhost:8/y");
    EXPECT_EQ(config::assets::asset_base_url_override(), "http://localhost:9/x");
  }
  // A null value unsets the variable for this scope, which lets the plural name take effect.
  ScopedEnv unset("BROLVEK_ASSET_BASE_URL", nullptr);
  ScopedEnv plural("BROLVEK_ASSETS_BASE_URL", "http://localhost:8/y/");
  EXPECT_EQ(config::assets::asset_base_url_override(), "http://localhost:8/y");
}

TEST(Assets, DownloadedToolsMustStillMatchTheirManifestEntry) {
  const auto& root = test_root();
  fs::path tool = root / "bin" / "checked-tool";
  make_file(tool, true);
  auto digest = config::sha256::file_hex(tool);
  ASSERT_TRUE(digest.has_value());
  // The entry is built from the file's real size and digest, so the first check must pass. Its
  // install path is relative to the root, while the tool is passed by its full path.
  std::vector<PlatformEntry> entries = {
      {{"linux-x86_64/bin/checked-tool", fs::file_size(tool), *digest}, fs::path("bin/checked-tool")}};
  EXPECT_TRUE(config::assets::matches_manifest(tool, entries));

  // Same length, other bytes, a later modification time: checked again and refused.
  std::ofstream(tool, std::ios::trunc) << "#!/bin/XX\n";
  // The rewrite keeps the ten-byte length, so size alone cannot reveal it. Moving the time forward
  // five seconds makes the change visible even where two quick writes would carry the same
  // timestamp.
  fs::last_write_time(tool, fs::last_write_time(tool) + std::chrono::seconds(5));
  EXPECT_FALSE(config::assets::matches_manifest(tool, entries));
  std::ofstream(tool, std::ios::app) << "more";
  EXPECT_FALSE(config::assets::matches_manifest(tool, entries));

  fs::path other = root / "bin" / "placed-by-hand";
  make_file(other, true);
  EXPECT_TRUE(config::assets::matches_manifest(other, entries));  // not a file the manifest lists
}

TEST(Manifest, ParserReadsFilesAndIgnoresTheRest) {
  // Unknown keys at both levels are ignored, and so is white space after the closing brace; other
  // text there is an error, as the table below shows.
  auto ok = config::assets::parse_manifest(R"({"schemaVersion":1,"groups":{},"files":[
      {"path":"common/models/x.onnx","size":12,"sha256":"ab","extra":1}]}  )"
                                           "\n");
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->files.size(), 1u);
  EXPECT_EQ(ok->files[0], (ManifestFile{"common/models/x.onnx", 12, "ab"}));

  // A null message means only the error kind is checked, not the wording.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {R"({"schemaVersion":1})", "missing field `files`"},
      {R"({"files":[{"path":"a/b/c","size":1}]})", "missing field `sha256`"},
      {R"({"files":[{"path":"a/b/c","sha256":"x"}]})", "missing field `size`"},
      {R"({"files":[{"path":"a/b/c","size":-1,"sha256":"x"}]})", nullptr},
      {R"({"files":[]} x)", nullptr},
      {R"([])", nullptr},
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    auto parsed = config::assets::parse_manifest(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind, error::ErrorKind::Json);
    if (message) {
      EXPECT_EQ(parsed.error().text, message);
    }
  }
}

TEST(Manifest, PlatformFilterMapsDirectories) {
  const std::vector<std::string_view> groups = {"common", "linux-x86_64"};
  struct Case {
    const char* path;
    std::optional<fs::path> install;
  };
  // The first path segment must be one of the groups and the second a known directory, which
  // decides the install location: whisper-coreml lands in models, and footage keeps its
  // subfolders. An empty optional marks paths that belong to another platform, name an unknown
  // directory or have too few segments.
  const std::vector<Case> cases = {
      {"common/models/x.onnx", fs::path("models/x.onnx")},
      {"linux-x86_64/bin/ffmpeg", fs::path("bin/ffmpeg")},
      {"linux-x86_64/whisper-coreml/enc.bin", fs::path("models/enc.bin")},
      {"common/footage/city/night.mp4", fs::path("footage/city/night.mp4")},
      {"common/fonts/Anton.ttf", fs::path("fonts/Anton.ttf")},
      {"linux-x86_64/llama-libs/libggml.so", fs::path("llama-libs/libggml.so")},
      {"windows-x86_64/bin/ffmpeg.exe", std::nullopt},
      {"macos-aarch64/bin/ffmpeg", std::nullopt},
      {"common/unknown/x", std::nullopt},
      {"common/README.md", std::nullopt},
      {"README.md", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ManifestFile file{c.path, 5, "00"};
    auto entry = config::assets::manifest_group(groups, file);
    // Stops the test on a mismatch, because the check below dereferences the expected path
    // whenever an entry came back.
    ASSERT_EQ(entry.has_value(), c.install.has_value());
    if (entry) {
      EXPECT_EQ(*entry, (PlatformEntry{file, *c.install}));
    }
  }
  config::assets::Manifest manifest;
  // The same table goes through as one manifest: six of its eleven rows have an install path, and
  // the first and last of them confirm that the order is kept.
  for (const auto& c : cases) manifest.files.push_back({c.path, 1, "00"});
  auto entries = config::assets::platform_entries(manifest, groups);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries.front().file.path, "common/models/x.onnx");
  EXPECT_EQ(entries.back().file.path, "linux-x86_64/llama-libs/libggml.so");
}

TEST(Manifest, TheEmbeddedManifestParses) {
  EXPECT_TRUE(config::assets::parse_manifest(config::assets::embedded_manifest()).has_value());
}

TEST(Hosted, TheEmbeddedManifestHostsEveryModelAndBuiltinItemButNoCode) {
  const auto& hosted = config::assets::hosted_files();
  EXPECT_EQ(hosted.manifest, "assets-manifest.json");
  // Compares install paths, since the callers know a file by where it is installed and not by its
  // group. The dereference relies on each hosted path mapping to one on this platform.
  auto hosts = [&](const std::string& install_path) {
    return std::any_of(hosted.paths.begin(), hosted.paths.end(), [&](const std::string& path) {
      return config::assets::manifest_group(config::assets::platform_groups(), {path, 0, {}})->install_path ==
             fs::path(install_path);
    });
  };
  for (const auto& item : config::library::defaults()) EXPECT_TRUE(hosts(item.path)) << item.path;
  for (std::string_view model : {pipeline::faces::kDetectorFile, pipeline::faces::kEmbedderFile,
                                 pipeline::diarize::camplus::kModelFile, pipeline::diarize::gender::kModelFile,
                                 pipeline::active_speaker::asd::kModelFile})
    EXPECT_TRUE(hosts("models/" + std::string(model))) << model;
}

TEST(Hosted, OnlyDataFilesOfThisPlatformMayBeHosted) {
  auto parse = [](const std::string& path) {
    return config::assets::parse_hosted(R"({"files":[],"hosted":{"manifest":"m.json","paths":[")" + path + R"("]}})");
  };
  for (const char* path : {"linux-x86_64/models/a.onnx", "common/songs/a.mp3", "linux-x86_64/footage/x/y.mp4"})
    EXPECT_TRUE(parse(path).has_value()) << path;
  // The bin and llama-libs paths do belong to this platform and pass the filter above, yet they
  // are refused here: being installable is not enough for a file to be hosted.
  for (const char* path : {"linux-x86_64/bin/yt-dlp", "linux-x86_64/llama-libs/libggml.so", "common/ort-libs/x.so",
                           "windows-x86_64/models/a.onnx", "linux-x86_64/unknown/a", "README.md"}) {
    auto parsed = parse(path);
    ASSERT_FALSE(parsed.has_value()) << path;
    EXPECT_EQ(parsed.error().kind, error::ErrorKind::Json);
  }
  // A manifest without a hosted section is valid and simply offers nothing.
  auto none = config::assets::parse_hosted(R"({"files":[]})");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->paths.empty());
}

TEST(Hosted, AHostsManifestGivesOnlyTheNamedFilesInOurOrder) {
  // Lists b before a, the reverse of the host's manifest below, so the result shows whose order is
  // followed.
  const config::assets::HostedFiles hosted{"m.json", {"linux-x86_64/models/b.onnx", "linux-x86_64/models/a.onnx",
                                                      "linux-x86_64/sfx/gone.wav"}};
  // One digest is in upper case, which is accepted and kept as written.
  const std::string a(64, 'a'), b(64, 'B');
  auto entries = config::assets::hosted_entries(R"({"files":[
      {"path":"linux-x86_64/models/a.onnx","size":3,"sha256":")" + a + R"("},
      {"path":"linux-x86_64/bin/ffmpeg","size":9,"sha256":")" + a + R"("},
      {"path":"linux-x86_64/models/../../escape","size":9,"sha256":")" + a + R"("},
      {"path":"linux-x86_64/models/b.onnx","size":4,"sha256":")" + b + R"("}]})",
                                                hosted);
  ASSERT_TRUE(entries.has_value()) << entries.error().text;
  ASSERT_EQ(entries->size(), 2u);  // not ffmpeg nor a path of its own; gone.wav is not offered
  EXPECT_EQ((*entries)[0], (PlatformEntry{{"linux-x86_64/models/b.onnx", 4, b}, "models/b.onnx"}));
  EXPECT_EQ((*entries)[1], (PlatformEntry{{"linux-x86_64/models/a.onnx", 3, a}, "models/a.onnx"}));

  // Too short, the right length but not hexadecimal, and empty. One such digest on a named file
  // fails the whole call instead of skipping the entry.
  for (const std::string& digest : {std::string("abc"), std::string(64, 'g'), std::string()}) {
    auto bad = config::assets::hosted_entries(
        R"({"files":[{"path":"linux-x86_64/models/a.onnx","size":3,"sha256":")" + digest + R"("}]})", hosted);
    ASSERT_FALSE(bad.has_value()) << digest;
    EXPECT_EQ(bad.error().text, "`linux-x86_64/models/a.onnx`: sha256 is not 64 hexadecimal digits");
  }
  EXPECT_FALSE(config::assets::hosted_entries("not json", hosted).has_value());

  // A file this program pins keeps its own size and digest.
  const std::vector<PlatformEntry> pinned = {{{"common/models/a.onnx", 7, b}, "models/a.onnx"}};
  auto known = config::assets::with_hosted(pinned, *entries);
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[0], pinned[0]);
  EXPECT_EQ(known[1].install_path, fs::path("models/b.onnx"));
}

}  // namespace
