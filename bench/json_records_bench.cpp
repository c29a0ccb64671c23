// Reading and writing configuration records through the typed JSON layer,
// next to nlohmann's plain parse of the same text (the yardstick: the layer
// should cost at most twice a plain parse).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "domain/pipeline_config.hpp"
#include "json/record.hpp"

namespace {

using domain::pipeline_config::PipelineConfig;

// The result depends only on the arguments, so runs are comparable. `index` changes the range
// start and the prompt; `pool_size` sets how many entries both pools get, and with them the length
// of the text.
PipelineConfig sample_config(int index, int pool_size) {
  PipelineConfig c;
  c.range = {12.5 + index, 3600.25};
  c.detection = {"podcast", {15, 60}, "Find the most quotable moments about " + std::to_string(index), 8};
  c.captions.x = 0.5;
  c.captions.style.base.box = domain::text_style::TextBox{"#101010", 0.6, 0.2, 0.1, 0.15};
  c.branding.watermark_path = "/home/user/.local/share/brolvek/logos/1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed.png";
  c.layout = {"9:16", "follow", domain::pipeline_config::RenderQuality::FullHd};
  c.editing_style.music = "auto";
  // The quotes and the line break must be escaped in JSON, so reading and writing also go through
  // escape handling and not just plain characters.
  c.editing_style.prompt = "Keep it punchy; add \"emphasis\" on key words.\nNo long pauses.";
  for (int i = 0; i < pool_size; ++i) {
    // 100 + i % 900 stays within 100 to 999, so each id keeps the same length. Ids repeat in a
    // large pool: i = 0 and i = 900 both end in 100.
    c.editing_style.music_pool.push_back("f47ac10b-58cc-4372-a567-0e02b2c3d" + std::to_string(100 + i % 900));
    c.editing_style.broll_pool.push_back("builtin:footage/city_" + std::to_string(i) + ".mp4");
  }
  return c;
}

// One configuration with large pools (about 150 kB).
const std::string& large_config_text() {
  static const std::string text = *json::record::write(sample_config(0, 2000));
  return text;
}

// About 1 MB: a list of ordinary configurations.
const std::vector<PipelineConfig>& document() {
  static const std::vector<PipelineConfig> list = [] {
    std::vector<PipelineConfig> v;
    std::size_t size = 0;
    // Adds configurations until their written sizes pass 1,048,576 bytes; the 1 added for each
    // stands for the comma between list elements. The last one may overshoot the limit by part of
    // its own size.
    for (int i = 0; size < (1u << 20); ++i) {
      v.push_back(sample_config(i, 4));
      size += json::record::write(v.back())->size() + 1;
    }
    return v;
  }();
  return list;
}
// Written from the same list that document() returns, so the read and write benchmarks work on
// equal data.
const std::string& document_text() {
  static const std::string text = *json::record::write(document());
  return text;
}

// Bytes processed are the text's size times the iterations, as in the helpers below, so the
// throughput figures compare directly.
void plain_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Measures the whole way from text to a typed value. T can't be deduced from the arguments, so
// callers name it.
template <class T>
void layer_read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = json::record::read<T>(text);
    if (!r) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The text is parsed once before the loop, leaving only the conversion from a parsed value to T in
// the measure. The rate is still given against the text's size, to set it beside layer_read.
template <class T>
void layer_from_value(benchmark::State& state, const std::string& text) {
  const auto parsed = nlohmann::json::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(json::record::from_value<T>(parsed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// `size` is the length of the text already written for `value`, passed in because the loop
// discards its output.
template <class T>
void layer_write(benchmark::State& state, const T& value, std::size_t size) {
  for (auto _ : state) benchmark::DoNotOptimize(json::record::write(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The text is an argument, so it is built before the helper's timed loop begins, even on first
// use.
void BM_LargeConfig_NlohmannParse(benchmark::State& s) { plain_parse(s, large_config_text()); }
void BM_LargeConfig_Read(benchmark::State& s) { layer_read<PipelineConfig>(s, large_config_text()); }
void BM_LargeConfig_FromValue(benchmark::State& s) { layer_from_value<PipelineConfig>(s, large_config_text()); }
void BM_LargeConfig_Write(benchmark::State& s) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the configuration is then read back only once.
  static const PipelineConfig c = *json::record::read<PipelineConfig>(large_config_text());
  layer_write(s, c, large_config_text().size());
}
void BM_Document1MB_NlohmannParse(benchmark::State& s) { plain_parse(s, document_text()); }
void BM_Document1MB_Read(benchmark::State& s) { layer_read<std::vector<PipelineConfig>>(s, document_text()); }
void BM_Document1MB_FromValue(benchmark::State& s) {
  layer_from_value<std::vector<PipelineConfig>>(s, document_text());
}
void BM_Document1MB_Write(benchmark::State& s) { layer_write(s, document(), document_text().size()); }

BENCHMARK(BM_LargeConfig_NlohmannParse);
BENCHMARK(BM_LargeConfig_Read);
BENCHMARK(BM_LargeConfig_FromValue);
BENCHMARK(BM_LargeConfig_Write);
BENCHMARK(BM_Document1MB_NlohmannParse);
BENCHMARK(BM_Document1MB_Read);
BENCHMARK(BM_Document1MB_FromValue);
BENCHMARK(BM_Document1MB_Write);

}  // namespace
