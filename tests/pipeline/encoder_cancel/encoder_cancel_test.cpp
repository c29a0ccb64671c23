// A cancel during the first encoder detection, in a process of its own: the
// detection is kept once per process. The stand-in ffmpeg lists a hardware
// encoder whose first smoke test hangs; everything else goes to the real tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "clients/ffmpeg_encoders.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "pipeline/source.hpp"
#include "support/files.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
using test_support::read_file;

TEST(EncoderDetection, ACancelStopsTheStageAndTheCutShortAnswerIsNotKept) {
  const auto dir = test_support::process_temp_dir("brolvek-encoder-cancel");
  fs::create_directories(dir / "assets" / "bin");
  config::assets::set_root(dir / "assets");
  config::artifacts::set_root(dir / "artifacts");
  const auto log = dir / "calls.log";
  const auto tool = dir / "assets" / "bin" / "ffmpeg";
  std::ofstream(tool) << "#!/bin/sh\n"
                      << "echo \"$*\" >> '" << log.string() << "'\n"
                      << "case \"$*\" in\n"
                      << "  *-encoders*) printf ' V....D h264_nvenc NVIDIA\\n V....D libx264 x264\\n'; exit 0;;\n"
                      << "  *testsrc=size=320x240*)\n"
                      << "    [ -e '" << (dir / "tested").string() << "' ] && exit 1\n"
                      << "    touch '" << (dir / "tested").string() << "'; exec sleep 30;;\n"
                      << "esac\n"
                      << "exec /usr/bin/ffmpeg \"$@\"\n";
  fs::permissions(tool, fs::perms::owner_all);
  // MPEG-4 Part 2 is never copied: the proxy needs a transcode, and so an encoder.
  const auto source = test_support::make_media(
      dir, "talk.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-c:v", "mpeg4", "-pix_fmt", "yuv420p"});

  const std::string key = "encoder-cancel-job";
  ASSERT_TRUE(config::cancel::begin(key));
  auto prepared = std::async(std::launch::async, [&] {
    return pipeline::source::prepare_source({}, "vid", source, dir / "proxies", std::nullopt);
  });
  // The smoke test is running once it has left its mark.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(dir / "tested") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(dir / "tested")) << read_file(log);

  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(config::cancel::cancel(key));
  ASSERT_EQ(prepared.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
  EXPECT_FALSE(prepared.get().has_value());
  EXPECT_EQ(read_file(log).find(".part.mp4"), std::string::npos) << "a transcode started after the cancel";
  EXPECT_FALSE(fs::exists(dir / "proxies" / "vid.mp4"));
  config::cancel::clear_if_current(key);

  // The next run detects again, and this time its answer stands.
  const auto calls = read_file(log);
  EXPECT_EQ(clients::ffmpeg::encoder_choice().backend, clients::ffmpeg::EncoderBackend::Software);
  EXPECT_NE(read_file(log).find("-encoders", calls.size()), std::string::npos) << read_file(log);
  const auto after_second = read_file(log).size();
  clients::ffmpeg::encoder_choice();
  EXPECT_EQ(read_file(log).size(), after_second);
}

}  // namespace
