#pragma once
// A streaming reader of WAV files: the format of the first "fmt " chunk before
// "data" (plain PCM, IEEE float, or the extensible header naming either) and
// the samples of the "data" chunk one by one, channels interleaved in file
// order.
//
// Integer samples of 8, 16, 24 or 32 bits and float samples of 32 bits are
// read; any other encoding is refused when the file is opened, with a text
// that names what the file holds, so no caller decodes it as something else.
// Failures are Internal errors whose text says what is wrong with the file.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace platform::wav {

enum class SampleFormat { Int, Float };

struct Layout {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  SampleFormat format = SampleFormat::Int;
};

class Reader {
 public:
  static error::Result<Reader> open(const std::filesystem::path& path);

  const Layout& layout() const { return layout_; }
  // Samples of all channels the data chunk holds (a short file may hold fewer).
  std::uint64_t total_samples() const { return total_samples_; }

  // The next integer sample as a signed value of `bits_per_sample` bits
  // (8-bit files are unsigned on disk and come out centred on 0); none at the
  // end of the data or for a float file.
  std::optional<std::int32_t> next_int();
  // The next float sample; none at the end of the data or for an integer file.
  std::optional<float> next_float();
  // The next samples of either kind as floats in -1..1 (integers divided by
  // 2^(bits - 1)) into `out`; how many were read, fewer only at the end.
  std::size_t read_floats(std::span<float> out);

 private:
  bool next_bytes(unsigned char* out);
  std::int32_t decode_int(const unsigned char* bytes) const;
  float decode_float(const unsigned char* bytes) const;

  std::ifstream file_;
  Layout layout_;
  std::uint64_t total_samples_ = 0;
  std::uint64_t remaining_bytes_ = 0;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, len_ = 0;
};

// Every sample of the file as a float in -1..1 (integers divided by
// 2^(bits - 1)), channels still interleaved.
std::vector<float> read_all_float(Reader& reader);

}  // namespace platform::wav
