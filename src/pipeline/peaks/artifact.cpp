/*
 * Packs peaks and levels into the peaks.bin layout and back, pools frames for display, and ties
 * the summary to its JSON keys. write_peaks builds the whole file in one string through put16 and
 * put32, and read_peaks loads the whole file and takes it apart at the same offsets with get16 and
 * get32. A change to one side therefore needs the same change in the other, and a new version
 * number. Quantising happens on the way out, so values read back are rounded, not bit-equal.
 */
#include "pipeline/peaks.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "config/artifacts.hpp"
#include "json/record.hpp"

namespace pipeline::peaks {

namespace {

constexpr char kMagic[4] = {'B', 'R', 'P', 'K'};
// 4 + 2 + 4 + 4 + 4 bytes: magic, version, rate, hop and frame count. Both arrays are addressed
// from here.
constexpr std::size_t kHeader = 18;

void put16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xff);
  out[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
// The bytes go through unsigned char because a signed char of 0xff would widen to -1 and set the
// high bits of the result.
std::uint16_t get16(const std::string& in, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(in[at]) |
                                    (static_cast<unsigned char>(in[at + 1]) << 8));
}
std::uint32_t get32(const std::string& in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

std::uint16_t quantise_peak(float p) {
  if (std::isnan(p)) return 0;
  double q = std::round(std::clamp(static_cast<double>(p), 0.0, 1.0) * 65535.0);
  return static_cast<std::uint16_t>(std::clamp(q, 0.0, 65535.0));
}
// The lower bound of -327 dB keeps the hundredfold value within 16 signed bits: -23.456 dB is
// stored as -2346. Levels above 0 dB are stored as 0, and so is NaN.
std::int16_t quantise_level(float l) {
  if (std::isnan(l)) return 0;
  double q = std::round(std::clamp(static_cast<double>(l), -327.0, 0.0) * 100.0);
  return static_cast<std::int16_t>(std::clamp(q, -32768.0, 32767.0));
}

}  // namespace

// The frame count comes from the peaks alone: missing levels are written as 0 dB and surplus ones
// are left out. With 3 frames the file has 30 bytes, peaks at 18, 20 and 22, levels at 24, 26 and
// 28.
error::Result<void> write_peaks(const std::filesystem::path& path, const PeaksData& data) {
  const std::size_t n = data.peaks.size();
  std::string out(kHeader + 4 * n, '\0');
  std::memcpy(out.data(), kMagic, 4);
  put16(out, 4, 1);
  put32(out, 6, data.sample_rate);
  put32(out, 10, data.hop_ms);
  put32(out, 14, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    put16(out, kHeader + 2 * i, quantise_peak(data.peaks[i]));
    float level = i < data.levels.size() ? data.levels[i] : 0.0f;
    put16(out, kHeader + 2 * n + 2 * i, static_cast<std::uint16_t>(quantise_level(level)));
  }
  // Through a temporary file and a rename: a killed write never leaves a
  // short file for a resumed job to trust.
  return config::artifacts::write_bytes(path, out);
}

error::Result<PeaksData> read_peaks(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  // A failed open need not set errno, so ENOENT stands in when it is zero.
  if (!file) return error::fail(error::io_errno(errno ? errno : ENOENT));
  std::string in((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return error::fail(error::io_errno(EIO));
  if (in.size() < kHeader || std::memcmp(in.data(), kMagic, 4) != 0)
    return error::fail(error::peaks("invalid peaks artifact header"));
  if (auto version = get16(in, 4); version != 1)
    return error::fail(error::peaks(fmt::format("unsupported peaks artifact version {}", version)));
  // Held in 64 bits so that 4 * n cannot wrap for a 32-bit count. The length check precedes the
  // resizes, so a damaged count fails there instead of allocating. Bytes after the arrays are
  // ignored.
  const std::uint64_t n = get32(in, 14);
  if (in.size() < kHeader + 4 * n) return error::fail(error::peaks("truncated peaks artifact"));
  PeaksData data;
  data.sample_rate = get32(in, 6);
  data.hop_ms = get32(in, 10);
  data.peaks.resize(n);
  data.levels.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    data.peaks[i] = static_cast<float>(get16(in, kHeader + 2 * i) / 65535.0);
    data.levels[i] = static_cast<float>(static_cast<std::int16_t>(get16(in, kHeader + 2 * n + 2 * i)) / 100.0);
  }
  return data;
}

// Start rounds down and end rounds up to whole frames: with a hop of 20 ms, 30 to 90 ms gives
// first 1 and last 5, so frames 1 to 4. A window outside the data gives an empty result.
std::vector<float> downsample_peaks(const PeaksData& data, std::int64_t start_ms, std::int64_t end_ms,
                                    std::uint64_t width) {
  // A zero hop counts as 1 ms, since the divisions below need a nonzero divisor.
  const std::int64_t hop = data.hop_ms == 0 ? 1 : data.hop_ms;
  const auto frames = static_cast<std::int64_t>(data.peaks.size());
  const std::int64_t first = std::max<std::int64_t>(start_ms, 0) / hop;
  // Saturates instead of overflowing for an end near the largest time.
  const std::int64_t last_raw = end_ms > INT64_MAX - (hop - 1) ? INT64_MAX / hop : (end_ms + hop - 1) / hop;
  const std::int64_t last = std::min(std::max<std::int64_t>(last_raw, 0), frames);
  if (first >= last || width == 0) return {};
  const auto n = static_cast<std::uint64_t>(last - first);
  const auto window = data.peaks.begin() + first;
  if (width >= n) return {window, window + static_cast<std::ptrdiff_t>(n)};
  std::vector<float> out(width, 0.0f);
  for (std::uint64_t i = 0; i < width; ++i) {
    // Integer bounds spread the remainder over the columns without gaps or overlaps: 10 frames in
    // 4 columns split at 0, 2, 5, 7 and 10. Here width is below n, so a column holds at least one
    // frame.
    std::uint64_t lo = n * i / width;
    std::uint64_t hi = std::clamp(n * (i + 1) / width, lo + 1, n);
    for (std::uint64_t k = lo; k < hi; ++k) {
      // A NaN never wins: the comparison with it is false.
      if (window[static_cast<std::ptrdiff_t>(k)] > out[i]) out[i] = window[static_cast<std::ptrdiff_t>(k)];
    }
  }
  return out;
}

// The strings are the stored keys; renaming one makes existing peaks.json files unreadable, as the
// reader refuses a missing key.
constexpr auto describe_json(const SilenceSpan*) {
  using namespace json::record;
  return record<SilenceSpan>("SilenceSpan", field("start_ms", &SilenceSpan::start_ms),
                             field("end_ms", &SilenceSpan::end_ms));
}

constexpr auto describe_json(const PeaksSummary*) {
  using namespace json::record;
  return record<PeaksSummary>("PeaksSummary", field("video_id", &PeaksSummary::video_id),
                              field("sample_rate", &PeaksSummary::sample_rate), field("hop_ms", &PeaksSummary::hop_ms),
                              field("frame_count", &PeaksSummary::frame_count),
                              field("duration_ms", &PeaksSummary::duration_ms),
                              field("silence_spans", &PeaksSummary::silence_spans));
}

error::Result<std::string> summary_to_json(const PeaksSummary& summary) { return json::record::write(summary); }
error::Result<PeaksSummary> summary_from_json(std::string_view text) { return json::record::read<PeaksSummary>(text); }

}  // namespace pipeline::peaks

namespace config::artifacts {

// The argument picks the file, while the id inside the JSON comes from the summary, so the caller
// must use the same id for both. A malformed id gives EINVAL before a path is built.
error::Result<void> write_peaks_summary(std::string_view video_id, const pipeline::peaks::PeaksSummary& summary) {
  if (!is_valid_id(video_id)) return error::fail(error::io_errno(EINVAL));
  return write_record(video_artifact_path(video_id, ArtifactKind::PeaksSummary), summary);
}

error::Result<std::optional<pipeline::peaks::PeaksSummary>> read_peaks_summary(const std::filesystem::path& path) {
  return read_record<pipeline::peaks::PeaksSummary>(path);
}

}  // namespace config::artifacts
