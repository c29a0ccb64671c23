/*
 * Turns a WAV file into peak and level frames and finds the silent stretches among them.
 * compute_peaks walks the RIFF header itself, then either decodes 16-bit PCM from the same stream
 * or lets the platform's reader open the file afresh. Both decoders scale samples to about -1..1
 * and push them one by one into a PeakAccumulator, whose finish ends the computation and gives up
 * its vectors. silence_spans works later, on the finished levels alone.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "error/try.hpp"
#include "pipeline/peaks.hpp"
#include "platform/wav.hpp"

namespace pipeline::peaks {

namespace {

constexpr std::size_t kHeaderBuffer = 1 << 20;
constexpr std::size_t kBlockBytes = 256 * 1024;
// Lowest level a frame can get. It also stands for digital silence, whose logarithm would be minus
// infinity.
constexpr float kFloorDb = -100.0f;

// What the RIFF walk found: the format and where the samples are.
struct WavLayout {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  // In bytes, as the chunk header declares it; the file may hold fewer.
  std::uint32_t data_length = 0;
};

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift: as a plain int, a high p[3] shifted by 24 would run into
// the sign bit.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

error::AppError header_error(std::string_view cause) {
  return error::peaks(fmt::format("failed to read WAV header: {}", cause));
}

// Falls back to EIO because a stream can fail without setting errno. Call it straight after the
// failure, before another call changes errno.
std::string system_text() { return std::strerror(errno ? errno : EIO); }

// Fills `out` completely or says why not.
std::optional<std::string> fill(std::ifstream& in, unsigned char* out, std::size_t n) {
  in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
  if (static_cast<std::size_t>(in.gcount()) == n) return std::nullopt;
  if (in.bad()) return system_text();
  return std::string("failed to fill whole buffer");
}

// Reads the bytes instead of seeking, because a seek past the end can succeed and hide a truncated
// file. A short last read still counts its bytes; the next one then gets none and reports the
// truncation.
std::optional<std::string> skip(std::ifstream& in, std::uint64_t n) {
  char scratch[1024];
  while (n > 0) {
    in.read(scratch, static_cast<std::streamsize>(std::min<std::uint64_t>(n, sizeof scratch)));
    const auto got = static_cast<std::uint64_t>(in.gcount());
    if (in.bad()) return system_text();
    if (got == 0) return std::string("WAV truncated in header");
    n -= got;
  }
  return std::nullopt;
}

// Walks the chunks up to "data", leaving `in` at its first byte.
error::Result<WavLayout> walk_riff(std::ifstream& in) {
  unsigned char head[12];
  if (auto e = fill(in, head, 12)) return error::fail(header_error(*e));
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return error::fail(header_error("not a RIFF/WAVE file"));
  WavLayout layout;
  bool seen_format = false;
  for (;;) {
    unsigned char chunk[8];
    if (auto e = fill(in, chunk, 8)) return error::fail(header_error(*e));
    const std::uint32_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!seen_format) return error::fail(header_error("data chunk before fmt"));
      layout.data_length = size;
      return layout;
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char body[16];
      if (auto e = fill(in, body, 16)) return error::fail(header_error(*e));
      // Tag, channels, rate and bit depth lie at 0, 2, 4 and 14 of the format body; bytes 8 to 13
      // are not used. A longer body, such as one of 18 bytes, has its rest skipped.
      layout.format_tag = le16(body);
      layout.channels = le16(body + 2);
      layout.sample_rate = le32(body + 4);
      layout.bits_per_sample = le16(body + 14);
      seen_format = true;
      if (size > 16)
        if (auto e = skip(in, size - 16)) return error::fail(header_error(*e));
    } else if (auto e = skip(in, size)) {
      return error::fail(header_error(*e));
    }
    // RIFF pads chunks to an even length without counting the pad byte: a chunk of size 5 takes 6
    // bytes. Without this step the next chunk header would be read one byte early.
    if (size % 2 == 1)
      if (auto e = skip(in, 1)) return error::fail(header_error(*e));
  }
}

// 16000 Hz at 20 ms gives 320; fractions are cut, so 11025 Hz gives 220. The product is formed in
// 64 bits, and at least 1 comes back so that a frame can close.
std::uint64_t samples_per_hop(std::uint32_t sample_rate, std::uint32_t hop_ms) {
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(sample_rate) * hop_ms / 1000);
}

// Needs `in` at the first data byte, where walk_riff leaves it. A file that ends before its
// declared length is no error: the frames cover what was there.
error::Result<PeaksData> decode_pcm16(std::ifstream& in, const WavLayout& layout, std::uint32_t hop_ms,
                                      const ProgressFn& progress) {
  const std::uint16_t channels = std::max<std::uint16_t>(layout.channels, 1);
  const std::uint32_t expected = std::max<std::uint32_t>((layout.data_length / 2) / channels, 1);
  PeakAccumulator acc(channels, samples_per_hop(layout.sample_rate, hop_ms), expected, progress);
  std::vector<char> block(kBlockBytes, 0);
  std::uint64_t remaining = layout.data_length;
  // Low byte of a sample split between two reads. After a read of 5 bytes, byte 4 waits here and
  // joins bytes[0] of the next block as its high byte. One left over at the end is dropped.
  std::optional<unsigned char> carried;
  while (remaining > 0) {
    in.read(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(remaining, kBlockBytes)));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) return error::fail(error::peaks(fmt::format("WAV read failed: {}", system_text())));
    if (got == 0) break;
    remaining -= got;
    const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
    std::size_t i = 0;
    if (carried) {
      acc.push(static_cast<float>(static_cast<std::int16_t>(*carried | (bytes[0] << 8))) / 32768.0f);
      carried.reset();
      i = 1;
    }
    for (; i + 1 < got; i += 2) acc.push(static_cast<float>(static_cast<std::int16_t>(le16(bytes + i))) / 32768.0f);
    if (i < got) carried = bytes[i];
  }
  return acc.finish(layout.sample_rate, hop_ms);
}

error::Result<PeaksData> decode_with_reader(const std::filesystem::path& path, std::uint32_t hop_ms,
                                            const ProgressFn& progress) {
  auto reader = platform::wav::Reader::open(path);
  if (!reader) return error::fail(error::peaks(fmt::format("failed to open WAV: {}", reader.error().text)));
  const auto& layout = reader->layout();
  const std::uint16_t channels = std::max<std::uint16_t>(layout.channels, 1);
  const std::uint64_t expected = std::max<std::uint64_t>(reader->total_samples() / channels, 1);
  PeakAccumulator acc(channels, samples_per_hop(layout.sample_rate, hop_ms), expected, progress);
  if (layout.format == platform::wav::SampleFormat::Float) {
    while (auto s = reader->next_float()) acc.push(*s);
  } else {
    // Two to the power of -(bits - 1): for 24 bits the lowest value, -8388608, becomes -1.0. Float
    // samples are pushed unscaled and may exceed 1.
    const float scale = std::ldexp(1.0f, -(layout.bits_per_sample - 1));
    while (auto s = reader->next_int()) acc.push(static_cast<float>(*s) * scale);
  }
  return acc.finish(layout.sample_rate, hop_ms);
}

}  // namespace

// The three counts are raised to at least 1 because later code divides by them. The extra reserved
// place is for a partial last frame.
PeakAccumulator::PeakAccumulator(std::uint16_t channels, std::uint64_t samples_per_hop,
                                 std::uint64_t expected_frames, ProgressFn progress)
    : channels_(std::max<std::uint16_t>(channels, 1)),
      samples_per_hop_(std::max<std::uint64_t>(samples_per_hop, 1)),
      expected_frames_(std::max<std::uint64_t>(expected_frames, 1)),
      progress_(std::move(progress)) {
  peaks_.reserve(expected_frames_ / samples_per_hop_ + 1);
  levels_.reserve(expected_frames_ / samples_per_hop_ + 1);
}

void PeakAccumulator::push(float sample) {
  channel_sum_ += sample;
  if (++channel_count_ < channels_) return;
  // Averaging comes before the absolute value, so opposite channels cancel: 0.5 and -0.5 give a
  // peak of 0.
  const float mono = channel_sum_ / static_cast<float>(channels_);
  channel_sum_ = 0;
  channel_count_ = 0;
  peak_ = std::max(peak_, std::fabs(mono));
  sum_squares_ += static_cast<double>(mono) * static_cast<double>(mono);
  ++hop_count_;
  ++frames_done_;
  if (hop_count_ < samples_per_hop_) return;
  close_frame();
  const double fraction = static_cast<double>(frames_done_) / static_cast<double>(expected_frames_);
  // Tested only when a frame closes. last_reported_ stays put until a report is due, so small
  // steps add up. The fraction can pass 1 when the expected count was too low, hence the cap.
  if (fraction - last_reported_ >= 0.01) {
    if (progress_) progress_(std::min(fraction, 1.0));
    last_reported_ = fraction;
  }
}

// Needs at least one sample in the frame, which both callers ensure. Dividing by the actual count
// keeps a partial last frame from looking quieter. A mean square of 0.01 is an RMS of 0.1, or -20
// dB.
void PeakAccumulator::close_frame() {
  peaks_.push_back(std::min(peak_, 1.0f));
  const double mean = sum_squares_ / static_cast<double>(hop_count_);
  float level = kFloorDb;
  if (mean > 0) level = std::max(static_cast<float>(20.0 * std::log10(std::sqrt(mean))), kFloorDb);
  levels_.push_back(level);
  peak_ = 0;
  sum_squares_ = 0;
  hop_count_ = 0;
}

// Call it once, last: the vectors are moved out.
PeaksData PeakAccumulator::finish(std::uint32_t sample_rate, std::uint32_t hop_ms) {
  if (hop_count_ > 0) close_frame();
  if (progress_) progress_(1.0);
  return PeaksData{std::move(peaks_), std::move(levels_), sample_rate, hop_ms};
}

error::Result<PeaksData> compute_peaks(const std::filesystem::path& path, std::uint32_t hop_ms,
                                       const ProgressFn& progress) {
  WavLayout layout;
  {
    std::vector<char> buffer(kHeaderBuffer);
    std::ifstream in;
    // The buffer is set before open, since a library may ignore it afterwards, and is declared
    // before the stream so that it outlives it.
    in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    in.open(path, std::ios::binary);
    if (!in) return error::fail(error::peaks(fmt::format("failed to open WAV: {}", system_text())));
    BROLVEK_TRY(walked, walk_riff(in));
    layout = *walked;
    if (layout.format_tag == 1 && layout.bits_per_sample == 16) return decode_pcm16(in, layout, hop_ms, progress);
  }
  return decode_with_reader(path, hop_ms, progress);
}

std::vector<SilenceSpan> silence_spans(const PeaksData& data) {
  std::vector<SilenceSpan> spans;
  if (data.levels.empty()) return spans;
  std::vector<float> sorted = data.levels;
  std::sort(sorted.begin(), sorted.end());
  // For an even count this is the upper middle value. A median of -30 dB puts the threshold at -45
  // dB. When more than half the frames sit at the -100 dB floor, nothing can fall below it and no
  // span results.
  const float threshold = sorted[sorted.size() / 2] - 15.0f;
  const std::int64_t hop = std::max<std::uint32_t>(data.hop_ms, 1);
  // 300 ms rounded up to whole frames: 15 at a 20 ms hop, 8 at 40 ms.
  const std::int64_t min_frames = std::max<std::int64_t>((hop + 299) / hop, 1);
  const auto n = static_cast<std::int64_t>(data.levels.size());
  std::int64_t start = -1;
  // The extra step at n counts as not silent and so closes a run that reaches the end. At 20 ms,
  // silent frames 10 to 24 close at i = 25 and give 200 to 500 ms.
  for (std::int64_t i = 0; i <= n; ++i) {
    const bool silent = i < n && data.levels[static_cast<std::size_t>(i)] < threshold;
    if (silent && start < 0) start = i;
    if (!silent && start >= 0) {
      if (i - start >= min_frames) spans.push_back({start * hop, i * hop});
      start = -1;
    }
  }
  return spans;
}

}  // namespace pipeline::peaks
