// The desktop window on a virtual X display: it opens at its size, loads the
// interface from the loopback server and the page's command calls are answered.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "support/app_process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kXvfb = {"xvfb-run", "-a", "-s", "-screen 0 1280x800x24"};

// Why a virtual display cannot be had here, or nothing when it can.
std::optional<std::string> no_virtual_display(const fs::path& dir) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) return "xvfb-run is not installed";
  auto argv = kXvfb;
  argv.push_back("true");
  auto probe = test_support::spawn_app(argv, {}, dir / "probe.err");
  const int status = test_support::wait_for_exit(probe);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return "xvfb-run cannot start an X server: " + test_support::read_file(dir / "probe.err");
}

// Colours in a picture, counted up to `enough`.
std::size_t distinct_colours(GdkPixbuf* picture, std::size_t enough) {
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_get_pixels(picture);
  std::set<std::uint32_t> seen;
  for (int y = 0; y < gdk_pixbuf_get_height(picture) && seen.size() < enough; y += 2) {
    for (int x = 0; x < gdk_pixbuf_get_width(picture) && seen.size() < enough; x += 2) {
      const guchar* p = pixels + y * stride + x * channels;
      seen.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
    }
  }
  return seen.size();
}

}  // namespace

TEST(Window, OpensLoadsThePageAndAnswersItsCommands) {
  const test_support::TempDir work("brolvek-window");
  const auto& dir = work.path();
  if (auto why = no_virtual_display(dir)) GTEST_SKIP() << *why;

  const auto shot = dir / "window.png";
  auto argv = kXvfb;
  argv.push_back(std::string(BROLVEK_BINARY_DIR) + "/brolvek");
  argv.push_back("--check-window=" + shot.string());
  auto app = test_support::spawn_app(argv, {"XDG_DATA_HOME=" + (dir / "data").string(), "WAYLAND_DISPLAY="},
                                     dir / "app.err");
  const auto line = test_support::wait_for_output(app, std::regex(R"(window check: (.*)\n)"), std::chrono::seconds(120));
  if (!line) test_support::kill_group(app);
  const int status = test_support::wait_for_exit(app);
  ASSERT_TRUE(line) << app.output << test_support::read_file(dir / "app.err");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << *line;

  const auto report = nlohmann::json::parse(*line);
  ASSERT_FALSE(report.contains("error")) << *line;
  EXPECT_EQ(report["title"], "Brolvek");
  EXPECT_GE(report["window"]["width"].get<int>(), 800) << *line;
  EXPECT_GE(report["window"]["height"].get<int>(), 600) << *line;
  // Asked to shrink to half its size, the window keeps its minimum.
  EXPECT_EQ(report["shrunk"]["width"], 800) << *line;
  EXPECT_EQ(report["shrunk"]["height"], 600) << *line;
  // The interface booted to its first screen and its call was answered: on a
  // new data directory, the first-run setup offers to tune the device first.
  EXPECT_EQ(report["page"]["path"], "/") << *line;
  EXPECT_EQ(report["page"]["heading"], "Tune Brolvek for this computer") << *line;
  EXPECT_EQ(report["page"]["status"], 200) << *line;
  EXPECT_EQ(report["page"]["reply"]["version"], "0.2.6") << *line;

  // What the page stores is kept below the data directory.
  const auto data_dir = dir / "data" / "com.dasko.brolvek";
  EXPECT_TRUE(fs::is_directory(data_dir / "webview" / "data")) << *line;
  EXPECT_FALSE(fs::exists(dir / "data" / "brolvek"));

  // The picture is the page at the window's size, with something drawn on it.
  GError* error = nullptr;
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(shot.c_str(), &error);
  ASSERT_NE(picture, nullptr) << (error ? error->message : "");
  EXPECT_GE(gdk_pixbuf_get_width(picture), 800);
  EXPECT_GE(gdk_pixbuf_get_height(picture), 600);
  EXPECT_GE(distinct_colours(picture, 16), 16u) << "a blank page";
  g_object_unref(picture);
}
