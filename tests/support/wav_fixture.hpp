#pragma once
// WAV files built byte by byte, for readers' tests: any format tag, channel
// count, rate and sample width, with extra chunks where a case wants them.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test_support {

struct WavBytes {
  std::uint16_t format_tag = 1;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  std::uint16_t bits = 16;
  std::string body;                  // the samples, as they go into "data"
  std::string chunks_before_data;    // whole extra chunks between "fmt " and "data"
  std::uint16_t fmt_size = 16;       // 18 adds an extension size field
  std::int64_t declared_data = -1;   // a "data" size other than the body's

  void put16(std::string& out, std::uint16_t v) const { out.append({char(v & 0xff), char(v >> 8)}); }
  void put32(std::string& out, std::uint32_t v) const {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
  }

  WavBytes& pcm16(const std::vector<std::int16_t>& samples) {
    for (auto s : samples) put16(body, static_cast<std::uint16_t>(s));
    return *this;
  }
  WavBytes& pcm24(const std::vector<std::int32_t>& samples) {
    bits = 24;
    for (auto s : samples) body.append({char(s & 0xff), char((s >> 8) & 0xff), char((s >> 16) & 0xff)});
    return *this;
  }
  WavBytes& float32(const std::vector<float>& samples) {
    format_tag = 3;
    bits = 32;
    for (float f : samples) {
      std::uint32_t v;
      std::memcpy(&v, &f, 4);
      put32(body, v);
    }
    return *this;
  }

  std::string bytes() const {
    std::string fmt_chunk = "fmt ";
    put32(fmt_chunk, fmt_size);
    put16(fmt_chunk, format_tag);
    put16(fmt_chunk, channels);
    put32(fmt_chunk, sample_rate);
    put32(fmt_chunk, sample_rate * channels * (bits / 8));
    put16(fmt_chunk, static_cast<std::uint16_t>(channels * (bits / 8)));
    put16(fmt_chunk, bits);
    fmt_chunk.append(fmt_size - 16, '\0');
    std::string data = "data";
    put32(data, declared_data >= 0 ? static_cast<std::uint32_t>(declared_data) : static_cast<std::uint32_t>(body.size()));
    data += body;
    std::string out = "RIFF";
    put32(out, static_cast<std::uint32_t>(4 + fmt_chunk.size() + chunks_before_data.size() + data.size()));
    out += "WAVE" + fmt_chunk + chunks_before_data + data;
    return out;
  }

  std::filesystem::path write(const std::filesystem::path& path) const {
    std::ofstream(path, std::ios::binary) << bytes();
    return path;
  }
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace test_support
