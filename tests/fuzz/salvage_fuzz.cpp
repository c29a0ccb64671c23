// libFuzzer target for the salvage of clip objects from a damaged detection
// answer. Built by scripts/fuzz_records.sh (clang), never by the normal build.
// Oracles: no crash or sanitizer report; nothing is salvaged without a "[";
// every salvaged clip is an object of the text that reads on its own, writes,
// and reads back equal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pipeline/detect/salvage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto clips = pipeline::detect::salvage_clips(text);
  if (!clips.empty() && text.find('[') == std::string_view::npos) {
    std::fprintf(stderr, "clips salvaged from a text without a list\n");
    std::abort();
  }
  for (const auto& clip : clips) {
    std::string written;
    if (auto failure = json::record::write_into(clip, written)) {
      std::fprintf(stderr, "a salvaged clip does not write: %s\n", failure->c_str());
      std::abort();
    }
    pipeline::detect::RawClip again;
    if (json::record::read_into(written, again) || !(again == clip)) {
      std::fprintf(stderr, "a salvaged clip does not read back: %s\n", written.c_str());
      std::abort();
    }
  }
  return 0;
}
