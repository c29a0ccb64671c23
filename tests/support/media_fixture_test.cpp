#include "support/media_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "clients/ffmpeg_probe.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "support/temp_db.hpp"

namespace {

namespace fs = std::filesystem;

// A cancelled test asking for a fixture, while other makers race for the same
// file: each one gets the whole file and nothing else is left in the folder.
TEST(MediaFixture, MakersRacingUnderACancelAllGetTheWholeFile) {
  test_support::TempDir dir;
  config::assets::set_root(dir.path() / "assets");  // tools from the PATH
  ASSERT_TRUE(config::cancel::begin("fixture-test"));
  ASSERT_TRUE(config::cancel::cancel("fixture-test"));
  constexpr int kMakers = 4;
  std::vector<std::string> errors(kMakers);
  std::vector<fs::path> made(kMakers);
  std::vector<std::thread> makers;
  for (int i = 0; i < kMakers; ++i)
    makers.emplace_back([&, i] {
      try {
        made[i] = test_support::make_media(dir.path(), "race.mp4", test_support::av_clip_args(160, 120, 25, 2));
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  for (auto& m : makers) m.join();
  config::cancel::clear_if_current("fixture-test");

  for (int i = 0; i < kMakers; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(made[i], dir.path() / "race.mp4") << i;
  }
  auto probed = clients::ffmpeg::probe_info((dir.path() / "race.mp4").string());
  ASSERT_TRUE(probed.has_value()) << error::display(probed.error());
  EXPECT_NEAR(probed->duration_secs, 2.0, 0.1);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"race.mp4"});
}

}  // namespace
