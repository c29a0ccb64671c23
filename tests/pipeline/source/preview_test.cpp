// The background preview beside a render: while clips render it steps
// aside (its running tool stopped where it stands, no new one started), and
// goes on once the render ends; a preview someone waits for is not held back.
// Real ffmpeg on a 1080p source that the preview transcodes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "app/state.hpp"
#include "pipeline/preview.hpp"
#include "source_support.hpp"
#include "support/temp_db.hpp"

namespace {

namespace fs = std::filesystem;
namespace preview = pipeline::preview;
using namespace std::chrono_literals;

// Whether the process's command line names the preview's work folder: the
// transcode, not the encoder checks before it.
bool writes_a_preview(const fs::path& proc) {
  std::ifstream in(proc / "cmdline", std::ios::binary);
  const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return args.find("/cache/previews/") != std::string::npos;
}

// The state letters ("R", "S", "T" for stopped…) of this process's ffmpeg
// children that make a preview.
std::string tool_states() {
  std::string states;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == "ffmpeg" && writes_a_preview(entry.path()))
      states += state;
  }
  return states;
}

bool running(const std::string& states) { return states.find_first_not_of("TtZ") != std::string::npos; }

template <class Fn>
bool within(std::chrono::seconds limit, Fn done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

double progress_of(const std::string& video_id) {
  const auto pending = preview::pending(video_id);
  return pending ? pending->progress : -1;
}

// The progress once what the tool wrote before it stopped has been read: the
// same in two reads 300 ms apart (a loaded machine may read it late).
double settled_progress(const std::string& video_id) {
  double last = progress_of(video_id);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(300ms);
    const double now = progress_of(video_id);
    if (now == last) break;
    last = now;
  }
  return last;
}

bool made_within(const std::string& video_id, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  return preview::wait_until_made(video_id, [&] { return std::chrono::steady_clock::now() > until; });
}

class BackgroundPreview : public test_support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    app.data_dir = source_test::work_dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    source = source_test::av_clip("preview_hold1080.mp4", 1920, 1080, 30, 20.0);
  }
  fs::path preview_file(const std::string& video_id) const {
    return app.data_dir / "cache" / "proxies" / (video_id + ".mp4");
  }

  app::App app;
  fs::path source;
};

// Idle priority may get no core at all on a busy machine: the tool is
// watched by its state, and hurried to be made.
TEST_F(BackgroundPreview, StepsAsideWhileClipsRenderUnlessWaitedFor) {
  const auto video_id = source_test::add_video(db(), "file", source.string(), 20.0);
  ASSERT_TRUE(preview::hand_off(app, db(), video_id, std::nullopt));
  ASSERT_TRUE(within(60s, [&] { return running(tool_states()); }))
      << "the preview's tool never started";
  const auto stopped = [] { return !tool_states().empty() && !running(tool_states()); };
  {
    const preview::RenderHold render;
    EXPECT_TRUE(preview::held_for_render());
    EXPECT_TRUE(within(5s, stopped)) << "the preview's tool goes on: " << tool_states();
    const double stopped_at = settled_progress(video_id);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(progress_of(video_id), stopped_at);
  }
  EXPECT_FALSE(preview::held_for_render());
  EXPECT_TRUE(within(5s, [] { return running(tool_states()); })) << "still stopped: " << tool_states();

  // Waited for while a render holds it, the stopped tool goes on and the preview is made.
  const preview::RenderHold render;
  ASSERT_TRUE(within(5s, stopped)) << tool_states();
  EXPECT_TRUE(preview::hurry(video_id));
  ASSERT_TRUE(made_within(video_id, 180s)) << "still stopped: " << tool_states();
  EXPECT_TRUE(fs::exists(preview_file(video_id)));
}

TEST_F(BackgroundPreview, NothingStartsDuringARenderUnlessSomeoneWaitsForIt) {
  const auto video_id = source_test::add_video(db(), "file", source.string(), 20.0);
  const preview::RenderHold render;
  ASSERT_TRUE(preview::hand_off(app, db(), video_id, std::nullopt));
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(running(tool_states())) << tool_states();
  EXPECT_EQ(progress_of(video_id), 0.0);

  // The editor waits for it: made while the render still holds the others back.
  EXPECT_TRUE(preview::hurry(video_id));
  ASSERT_TRUE(made_within(video_id, 180s)) << "held back though waited for: " << tool_states();
  EXPECT_TRUE(fs::exists(preview_file(video_id)));
  EXPECT_TRUE(preview::held_for_render());
}

}  // namespace
