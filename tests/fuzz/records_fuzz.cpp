// libFuzzer target for the JSON text readers of the configuration records.
// Built by scripts/fuzz_records.sh (clang), never by the normal build.
// Oracles: no crash or sanitizer report; whatever the text reader accepts
// writes, reads back equal, and reads the same from the parsed value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config_preset.hpp"
#include "domain/pipeline_config.hpp"
#include "domain/text_style.hpp"
#include "domain/time_range.hpp"
#include "json/record.hpp"

namespace {

template <class T>
void check(std::string_view text) {
  using namespace json::record;
  T first{};
  if (read_into(text, first)) return;
  std::string written;
  if (auto failure = write_into(first, written)) {
    std::fprintf(stderr, "write failed after a read: %s\n", failure->c_str());
    std::abort();
  }
  T again{};
  if (auto failure = read_into(written, again); failure || !(again == first)) {
    std::fprintf(stderr, "written text does not read back: %s\n", written.c_str());
    std::abort();
  }
  Value parsed = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  T from_parsed{};
  if (parsed.is_discarded() || read_value_into(parsed, from_parsed) || !(from_parsed == first)) {
    std::fprintf(stderr, "the parsed value reads differently\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<domain::pipeline_config::PipelineConfig>(text);
  check<domain::config_preset::PresetConfig>(text);
  check<domain::config_preset::SaveConfigPreset>(text);
  check<domain::text_style::CaptionStyle>(text);
  check<domain::pipeline_config::EditingStyleConfig>(text);
  check<std::vector<domain::time_range::TimeRange>>(text);
  check<std::map<std::uint32_t, std::string>>(text);
  return 0;
}
