// The speech library as setup patches it, heard directly: its word-timing
// pass (time warping over the alignment heads' attention, after each window's
// words) asks whether to stop, as its other passes do, and stops when told.
#include <gtest/gtest.h>
#include <whisper.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "pipeline/transcribe/models.hpp"
#include "support/temp_dir.hpp"
#include "support/voices_fixture.hpp"

namespace {

namespace models = pipeline::transcribe::models;

struct ContextDeleter {
  void operator()(whisper_context* ctx) const { whisper_free(ctx); }
};
using Context = std::unique_ptr<whisper_context, ContextDeleter>;

Context builtin_model() {
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.dtw_token_timestamps = true;
  params.dtw_aheads_preset = WHISPER_AHEADS_TINY_EN;
  return Context(whisper_init_from_file_with_params(models::builtin_file(models::kBuiltinModelFile).c_str(), params));
}

// Each decoder step ends in the logits filter, and with word timing on a
// window's segments are handed out only after its word-timing pass: so the
// asks between the last filter call and the first segment are that pass's.
struct Hearing {
  std::size_t stop_after_filters = std::numeric_limits<std::size_t>::max();
  std::size_t filters = 0;
  std::size_t asks_since_filter = 0;
  std::size_t segments = 0;
  std::size_t filters_before_segment = 0;
  std::size_t asks_before_segment = 0;
};

int hear(whisper_context* ctx, const std::vector<float>& samples, Hearing& h) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.n_threads = 2;
  p.language = "en";
  p.no_context = true;
  p.temperature_inc = 0.0f;  // no second hearing at a raised temperature: the same steps every run
  p.print_special = p.print_progress = p.print_realtime = p.print_timestamps = false;
  p.logits_filter_callback = [](whisper_context*, whisper_state*, const whisper_token_data*, int, float*, void* user) {
    auto& h = *static_cast<Hearing*>(user);
    ++h.filters;
    h.asks_since_filter = 0;
  };
  p.logits_filter_callback_user_data = &h;
  p.new_segment_callback = [](whisper_context*, whisper_state*, int, void* user) {
    auto& h = *static_cast<Hearing*>(user);
    if (h.segments++ > 0) return;
    h.filters_before_segment = h.filters;
    h.asks_before_segment = h.asks_since_filter;
  };
  p.new_segment_callback_user_data = &h;
  p.abort_callback = [](void* user) {
    auto& h = *static_cast<Hearing*>(user);
    ++h.asks_since_filter;
    return h.segments == 0 && h.filters >= h.stop_after_filters;
  };
  p.abort_callback_user_data = &h;
  return whisper_full(ctx, p, samples.data(), static_cast<int>(samples.size()));
}

TEST(SpeechLibrary, TheWordTimingPassAsksWhetherToStopAndStopsWhenTold) {
  test_support::TempDir dir;
  std::vector<float> samples;
  for (std::int16_t s : voices_fixture::speak(dir.path(), "en-us", "Good morning and welcome to our programme."))
    samples.push_back(static_cast<float>(s) / 32768.0f);
  const auto ctx = builtin_model();
  ASSERT_TRUE(ctx);

  Hearing heard;
  ASSERT_EQ(hear(ctx.get(), samples, heard), 0);
  ASSERT_GT(heard.segments, 0u);
  EXPECT_GT(heard.asks_before_segment, 0u) << "the word-timing pass never asked";

  // Told to stop from the first ask after the window's last decoder step:
  // the pass ends and the recognition fails before any segment is handed out.
  Hearing stopped;
  stopped.stop_after_filters = heard.filters_before_segment;
  EXPECT_NE(hear(ctx.get(), samples, stopped), 0);
  EXPECT_EQ(stopped.filters, heard.filters_before_segment);
  EXPECT_EQ(stopped.segments, 0u);
}

}  // namespace
