/*
 * Opens a WAV file, finds its samples and hands them out as integers or floats through a fixed
 * buffer. Reader::open() walks the chunks, checks the encoding with parse_format() and leaves the
 * file at the first data byte. The reading methods share one position: next_bytes() and
 * read_floats() both advance pos_ in the buffer and lower remaining_bytes_, so single and bulk
 * reads can be mixed and go on where the last one stopped. Multi-byte values are put together from
 * little-endian bytes, whatever the host's byte order.
 */
#include "platform/wav.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "error/try.hpp"

namespace platform::wav {

namespace {

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;
constexpr std::size_t kBufferBytes = 64 * 1024;

error::AppError bad(std::string text) { return error::internal(std::move(text)); }

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A short read counts as failure, even when some bytes arrived.
bool read_exact(std::ifstream& in, unsigned char* out, std::size_t n) {
  in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
  return static_cast<std::size_t>(in.gcount()) == n;
}

// The encoding a "fmt " body declares; the extensible header carries the real
// tag in the first two bytes of its sub-format.
error::Result<Layout> parse_format(const std::vector<unsigned char>& body) {
  // The fixed fields end at byte 16, so this test makes the reads below stay inside the body.
  if (body.size() < 16) return error::fail(bad(fmt::format("fmt chunk of {} bytes is too short", body.size())));
  std::uint16_t tag = le16(body.data());
  Layout layout;
  layout.channels = le16(body.data() + 2);
  layout.sample_rate = le32(body.data() + 4);
  layout.bits_per_sample = le16(body.data() + 14);
  // The sub-format starts at byte 24. An extensible body too short to hold it keeps the tag 0xFFFE
  // and is refused at the end as an unsupported encoding.
  if (tag == kTagExtensible && body.size() >= 26) tag = le16(body.data() + 24);
  if (layout.channels == 0) return error::fail(bad("WAV declares 0 channels"));
  const auto bits = layout.bits_per_sample;
  // Only whole-byte widths pass, which the width calculations in Reader rely on: bits / 8 is
  // between 1 and 4 and never zero.
  if (tag == kTagPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) {
    layout.format = SampleFormat::Int;
    return layout;
  }
  if (tag == kTagFloat && bits == 32) {
    layout.format = SampleFormat::Float;
    return layout;
  }
  if (tag == kTagFloat) return error::fail(bad(fmt::format("unsupported WAV encoding: {}-bit float", bits)));
  if (tag == kTagPcm) return error::fail(bad(fmt::format("unsupported WAV encoding: {}-bit integer PCM", bits)));
  return error::fail(bad(fmt::format("unsupported WAV encoding: format tag {}", tag)));
}

}  // namespace

error::Result<Reader> Reader::open(const std::filesystem::path& path) {
  Reader reader;
  reader.file_.open(path, std::ios::binary);
  if (!reader.file_) return error::fail(bad(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno))));
  std::ifstream& in = reader.file_;
  unsigned char header[12];
  if (!read_exact(in, header, 12) || std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0)
    return error::fail(bad("not a RIFF/WAVE file"));

  std::optional<Layout> layout;
  for (;;) {
    unsigned char chunk[8];
    if (!read_exact(in, chunk, 8)) return error::fail(bad("no data chunk"));
    const std::uint32_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      // The samples cannot be decoded without a layout, so the format must come first.
      if (!layout) return error::fail(bad("data chunk before fmt"));
      reader.layout_ = *layout;
      reader.remaining_bytes_ = size;
      break;
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      std::vector<unsigned char> body(size);
      if (!read_exact(in, body.data(), size)) return error::fail(bad("WAV truncated in header"));
      BROLVEK_TRY(parsed, parse_format(body));
      layout = *parsed;
    } else {
      in.seekg(size, std::ios::cur);
    }
    // RIFF chunks are padded to an even length, and the size field leaves the padding out: a chunk
    // of 17 bytes takes up 18. Without this step the next header would be read one byte early.
    if (size % 2 == 1) in.seekg(1, std::ios::cur);
    if (!in) return error::fail(bad("WAV truncated in header"));
  }

  // A declared size beyond the end of the file (a capture cut short) counts
  // only what is there.
  const auto data_start = in.tellg();
  in.seekg(0, std::ios::end);
  const auto file_end = in.tellg();
  // Measuring the length moved the file position, so it goes back to the first sample.
  in.seekg(data_start);
  if (data_start >= 0 && file_end >= data_start)
    reader.remaining_bytes_ = std::min<std::uint64_t>(reader.remaining_bytes_, file_end - data_start);
  // A trailing part of a sample is not counted: 1001 bytes of 16-bit data give 500 samples.
  reader.total_samples_ = reader.remaining_bytes_ / (reader.layout_.bits_per_sample / 8);
  reader.buffer_.resize(kBufferBytes);
  return reader;
}

// Copies one sample of the layout's width into `out`, which must have room for 4 bytes. It works
// byte by byte so that a sample may begin in one buffer fill and end in the next.
bool Reader::next_bytes(unsigned char* out) {
  const std::size_t width = layout_.bits_per_sample / 8;
  if (remaining_bytes_ < width) return false;
  for (std::size_t i = 0; i < width; ++i) {
    if (pos_ == len_) {
      // Never reads past the data chunk, so chunks that follow it are not taken for samples.
      file_.read(buffer_.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(buffer_.size(), remaining_bytes_)));
      len_ = static_cast<std::size_t>(file_.gcount());
      pos_ = 0;
      if (len_ == 0) {
        // The file ended early. With nothing remaining, later calls stop at once.
        remaining_bytes_ = 0;
        return false;
      }
    }
    out[i] = static_cast<unsigned char>(buffer_[pos_++]);
    --remaining_bytes_;
  }
  return true;
}

std::int32_t Reader::decode_int(const unsigned char* b) const {
  switch (layout_.bits_per_sample) {
    case 8: return static_cast<std::int32_t>(b[0]) - 128;
    case 16: return static_cast<std::int16_t>(le16(b));
    // The three bytes go into the upper part of a 32-bit value, and the shift back down extends
    // the sign: FF FF FF becomes 0xFFFFFF00 and then -1.
    case 24: return static_cast<std::int32_t>(le32(std::array<unsigned char, 4>{0, b[0], b[1], b[2]}.data())) >> 8;
    default: return static_cast<std::int32_t>(le32(b));
  }
}

float Reader::decode_float(const unsigned char* b) const {
  if (layout_.format == SampleFormat::Int)
    return static_cast<float>(decode_int(b)) / static_cast<float>(1u << (layout_.bits_per_sample - 1));
  const std::uint32_t bits = le32(b);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::optional<std::int32_t> Reader::next_int() {
  // A file of the other kind is turned away before any byte is consumed.
  if (layout_.format != SampleFormat::Int) return std::nullopt;
  unsigned char b[4] = {};
  if (!next_bytes(b)) return std::nullopt;
  return decode_int(b);
}

std::optional<float> Reader::next_float() {
  if (layout_.format != SampleFormat::Float) return std::nullopt;
  unsigned char b[4] = {};
  if (!next_bytes(b)) return std::nullopt;
  return decode_float(b);
}

std::size_t Reader::read_floats(std::span<float> out) {
  const std::size_t width = layout_.bits_per_sample / 8;
  std::size_t n = 0;
  while (n < out.size()) {
    // Whole samples straight from the buffer; one that straddles its end
    // goes byte by byte.
    const std::size_t whole = std::min({(len_ - pos_) / width, out.size() - n, remaining_bytes_ / width});
    // Either the buffer is used up, or a sample straddles its end: 65536 bytes hold 21845 samples
    // of 24 bits and one byte of the next. next_bytes() refills the buffer on the way, so the
    // following pass can take whole samples again.
    if (whole == 0) {
      unsigned char b[4] = {};
      if (!next_bytes(b)) break;
      out[n++] = decode_float(b);
      continue;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data() + pos_);
    for (std::size_t i = 0; i < whole; ++i) out[n + i] = decode_float(bytes + i * width);
    n += whole;
    pos_ += whole * width;
    remaining_bytes_ -= whole * width;
  }
  return n;
}

std::vector<float> read_all_float(Reader& reader) {
  std::vector<float> out(reader.total_samples());
  // Reads on from the reader's current position, then shortens the result to the samples that
  // arrived.
  out.resize(reader.read_floats(out));
  return out;
}

}  // namespace platform::wav
