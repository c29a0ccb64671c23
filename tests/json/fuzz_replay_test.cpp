// Replays the fuzzer's kept crashing inputs (tests/json/fuzz_regressions) and its seeds
// with the fuzzer's own oracle, so that a fixed crash stays fixed.
#include "domain/config_preset.hpp"
#include "domain/pipeline_config.hpp"
#include "domain/text_style.hpp"
#include "domain/time_range.hpp"
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using json::record::Value;

// Runs one text through the reader for T. A refusal ends the check, provided its kind is Json,
// since a file made for one type is usually wrong for the others. An accepted text must come back
// equal after write and read, and from_value on the parsed text must give the same record.
template <class T>
void check(const std::string& text, const std::string& name) {
  auto first = json::record::read<T>(text);
  if (!first) {
    EXPECT_EQ(first.error().kind, error::ErrorKind::Json);
    return;
  }
  auto written = json::record::write(*first);
  ASSERT_TRUE(written.has_value()) << name;
  auto again = json::record::read<T>(*written);
  ASSERT_TRUE(again.has_value()) << name;
  EXPECT_EQ(*again, *first) << name;
  auto parsed = Value::parse(text);
  auto from_parsed = json::record::from_value<T>(parsed);
  ASSERT_TRUE(from_parsed.has_value()) << name;
  EXPECT_EQ(*from_parsed, *first) << name;
}

TEST(FuzzRegressions, KeptInputsReadOrFailCleanly) {
  const std::filesystem::path root = BROLVEK_SOURCE_DIR;
  int files = 0;
  for (const auto* dir : {"tests/json/fuzz_regressions", "tests/fuzz/seeds"}) {
    // A directory that is absent is skipped; the count at the end catches the case where neither
    // gives a file.
    if (!std::filesystem::is_directory(root / dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(root / dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream buffer;
      buffer << in.rdbuf();
      const std::string text = buffer.str();
      const std::string name = entry.path().filename().string();
      // Each file goes to all seven types. An ASSERT inside check returns from that call only, so
      // the later types still run.
      check<domain::pipeline_config::PipelineConfig>(text, name);
      check<domain::config_preset::PresetConfig>(text, name);
      check<domain::config_preset::SaveConfigPreset>(text, name);
      check<domain::text_style::CaptionStyle>(text, name);
      check<domain::pipeline_config::EditingStyleConfig>(text, name);
      check<std::vector<domain::time_range::TimeRange>>(text, name);
      check<std::map<std::uint32_t, std::string>>(text, name);
      ++files;
    }
  }
  // Without this, a wrong source root would pass with nothing replayed.
  EXPECT_GT(files, 0);
}

}  // namespace
