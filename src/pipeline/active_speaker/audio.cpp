/*
 * Turns sound into MFCC rows and cuts out the rows that belong to a run of video frames.
 * features_from_wav reads a whole WAV, while extract_features pads and merges the ranges, aligns
 * them to the row grid and has ffmpeg decode each window; both send their samples through mfcc.
 * The resulting segments carry their first row number, by which features_for_frames finds the
 * right one. The transform, filter, lifter and cosine tables are built on first use and only read
 * afterwards. speech_windows takes no part in this path.
 */
#include "pipeline/active_speaker/audio.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "config/assets.hpp"
#include "config/process.hpp"
#include "error/try.hpp"
#include "pipeline/coverage.hpp"
#include "platform/process_group.hpp"
#include "platform/wav.hpp"

namespace pipeline::active_speaker::audio {

namespace {

constexpr std::size_t kFft = 512;
constexpr std::size_t kBins = kFft / 2 + 1;
constexpr std::size_t kWindow = 400;
constexpr std::size_t kHop = 160;
constexpr std::size_t kFilters = 26;
constexpr std::size_t kCepstra = 12;
constexpr float kFloor = 1.17549435e-38f;  // 2^-126
constexpr std::int64_t kDecodePadMs = 1000;
constexpr std::int64_t kDecodeGapMs = 500;

// One triangular filter: its weights over the bins from `first` to `last`
// (exclusive); every other bin's weight is 0 and adds nothing to its sum.
struct MelFilter {
  std::size_t first = 0, last = 0;
  std::array<float, kBins> weight{};
};
using Filterbank = std::array<MelFilter, kFilters>;

// Spaces 28 edges evenly on the mel scale from 0 to 8000 Hz and turns them into FFT bins. Filter i
// rises from edge i to edge i + 1 and falls to edge i + 2, so neighbours overlap.
Filterbank mel_filters() {
  std::array<std::size_t, kFilters + 2> edge{};
  for (std::size_t m = 0; m < edge.size(); ++m) {
    const double mel = static_cast<double>(m) * 2840.0232 / 27.0;
    // Rounds down to a bin: edges 0, 1, 2 and 27 become bins 0, 2, 4 and 256.
    edge[m] = static_cast<std::size_t>(std::floor((std::pow(10.0, mel / 2595.0) - 1.0) * 700.0 * 513.0 / 16000.0));
  }
  Filterbank bank{};
  for (std::size_t i = 0; i < kFilters; ++i) {
    bank[i].first = edge[i];
    bank[i].last = edge[i + 2];
    // Filter 0, with edges 0, 2 and 4, gets the weights 0, 0.5, 1 and 0.5 on bins 0 to 3. Two
    // equal edges would leave the loop empty, so the division never meets a zero width.
    for (std::size_t k = edge[i]; k < edge[i + 1]; ++k)
      bank[i].weight[k] = static_cast<float>(k - edge[i]) / static_cast<float>(edge[i + 1] - edge[i]);
    for (std::size_t k = edge[i + 1]; k < edge[i + 2]; ++k)
      bank[i].weight[k] = static_cast<float>(edge[i + 2] - k) / static_cast<float>(edge[i + 2] - edge[i + 1]);
  }
  return bank;
}

// The transform's fixed parts, worked out once: the bit-reversal swaps and,
// for each stage, its twiddle factors as the stage advances them (by
// repeated multiplication, so every frame gets the very same values).
struct FftPlan {
  std::vector<std::pair<std::size_t, std::size_t>> swaps;
  std::vector<std::vector<std::complex<double>>> twiddles;  // one list per stage, len / 2 each
};

FftPlan fft_plan() {
  FftPlan plan;
  // j follows i with its nine bits reversed, by adding one from the top bit down: i = 1 gives 256,
  // 2 gives 128, 3 gives 384. Keeping a pair only when i < j stops it from being swapped twice,
  // which would undo it.
  for (std::size_t i = 1, j = 0; i < kFft; ++i) {
    std::size_t bit = kFft >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) plan.swaps.emplace_back(i, j);
  }
  // Nine stages, len 2 to 512, appended in the order in which fft counts them.
  for (std::size_t len = 2; len <= kFft; len <<= 1) {
    const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    std::vector<std::complex<double>>& w = plan.twiddles.emplace_back();
    std::complex<double> at(1.0, 0.0);
    for (std::size_t k = 0; k < len / 2; ++k) {
      w.push_back(at);
      at *= step;
    }
  }
  return plan;
}

// In-place radix-2 transform without scaling; mfcc divides by the length itself. The plan is a
// local static, which C++ initialises once even when several threads arrive together.
void fft(std::array<std::complex<double>, kFft>& x) {
  static const FftPlan plan = fft_plan();
  for (const auto& [i, j] : plan.swaps) std::swap(x[i], x[j]);
  std::size_t stage = 0;
  for (std::size_t len = 2; len <= kFft; len <<= 1, ++stage) {
    const auto& w = plan.twiddles[stage];
    for (std::size_t start = 0; start < kFft; start += len) {
      for (std::size_t k = 0; k < len / 2; ++k) {
        // The complex product and sums spelled out in their parts: the same
        // arithmetic, without the round trip of whole values through memory
        // that the compiler makes of them.
        auto& top = x[start + k];
        auto& bottom = x[start + k + len / 2];
        // Both values are read out before top is overwritten, because the new bottom needs the old
        // top.
        const double ur = top.real(), ui = top.imag();
        const double br = bottom.real(), bi = bottom.imag();
        const double vr = br * w[k].real() - bi * w[k].imag();
        const double vi = br * w[k].imag() + bi * w[k].real();
        top = {ur + vr, ui + vi};
        bottom = {ur - vr, ui - vi};
      }
    }
  }
}

// The cosines of the cepstra, row c − 1 for coefficient c.
std::array<std::array<float, kFilters>, kCepstra> dct_cosines() {
  // The 52 below is twice the 26 filters, as the DCT-II angle needs; it must change together with
  // kFilters, as must the one in mfcc's dct_scale.
  std::array<std::array<float, kFilters>, kCepstra> out{};
  for (std::size_t c = 1; c <= kCepstra; ++c)
    for (std::size_t i = 0; i < kFilters; ++i)
      out[c - 1][i] = std::cos(std::numbers::pi_v<float> * static_cast<float>(c) * static_cast<float>(2 * i + 1) / 52.0f);
  return out;
}

// Weights rise from about 2.57 for the first cepstrum to 12 for the eleventh, lifting the higher,
// smaller ones.
std::array<float, kCepstra> lifter() {
  std::array<float, kCepstra> out{};
  for (std::size_t n = 1; n <= kCepstra; ++n)
    out[n - 1] = 1.0f + 11.0f * std::sin(std::numbers::pi_v<float> * static_cast<float>(n) / 22.0f);
  return out;
}

std::int64_t round_half_away(double v) { return static_cast<std::int64_t>(std::llround(v)); }


error::Result<std::vector<float>> decode_window(const std::filesystem::path& media, const RowWindow& window) {
  const auto args = clients::ffmpeg::asd_audio_args(clients::ffmpeg::lossy_utf8(media.string()),
                                                    static_cast<double>(window.start_ms) / 1000.0,
                                                    static_cast<double>(window.length_ms) / 1000.0);
  auto cmd = config::process::command(config::assets::tool_path("ffmpeg").string(), args);
  cmd.stdout_mode = config::process::Stdio::Pipe;
  // Nothing here reads stderr, and an unread pipe could fill up and stall ffmpeg.
  cmd.stderr_mode = config::process::Stdio::Null;
  auto spawned = config::process::spawn_guarded(std::move(cmd));
  if (!spawned)
    return error::fail(error::active_speaker("ASD audio ffmpeg failed to run: " + error::display(spawned.error())));
  auto child = std::move(*spawned);  // dropping it unregisters the child on every way out
  auto out = child.take_stdout();
  if (!out) return error::fail(error::active_speaker("ASD audio ffmpeg had no stdout"));
  // Read to the end before waiting: ffmpeg blocks on a full pipe, so waiting first could hang.
  auto bytes = out->read_to_end();
  if (!bytes) {
    // With its output no longer read, ffmpeg might never end by itself, so it is killed before the
    // wait.
    child.kill();
    (void)child.wait();
    return error::fail(error::active_speaker("ASD audio ffmpeg stream failed: " + error::display(bytes.error())));
  }
  auto status = child.wait();
  if (!status)
    return error::fail(error::active_speaker("waiting on ASD audio ffmpeg failed: " + error::display(status.error())));
  // A failed exit discards the bytes already read, so a decode cut short is not taken for the
  // whole window.
  if (!status->success())
    return error::fail(error::active_speaker("ASD audio ffmpeg exited with " + platform::process_group::describe(*status)));
  return pcm_samples(*bytes);
}

}  // namespace

std::vector<float> mfcc(std::span<const float> samples) {
  if (samples.empty()) return {};
  const std::size_t n = samples.size();
  std::vector<float> emphasised(n);
  emphasised[0] = samples[0];
  // Pre-emphasis works from the untouched samples, not from the values just written; the first
  // sample has no predecessor and stays as it is.
  for (std::size_t i = 1; i < n; ++i) emphasised[i] = samples[i] - 0.97f * samples[i - 1];
  // The count is rounded up so that the tail gets a row too: 16000 samples give 1 + ceil(15600 /
  // 160) = 99 rows.
  const std::size_t frames =
      n <= kWindow ? 1 : 1 + static_cast<std::size_t>(std::ceil(static_cast<double>(n - kWindow) / static_cast<double>(kHop)));
  static const Filterbank bank = mel_filters();
  static const auto lift = lifter();
  static const auto cosines = dct_cosines();
  // Equal to sqrt(2 / 26), the orthonormal DCT-II scale for coefficients above 0.
  const float dct_scale = 2.0f / std::sqrt(52.0f);
  std::vector<float> rows;
  rows.reserve(frames * kRowWidth);
  std::array<std::complex<double>, kFft> buffer;
  std::array<float, kBins> power{};
  std::array<float, kFilters> logs{};
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t j = 0; j < kFft; ++j) {
      const std::size_t at = f * kHop + j;
      // Places past the last sample are filled with zeros, so the final frames need no special
      // case.
      buffer[j] = {at < n ? static_cast<double>(emphasised[at]) : 0.0, 0.0};
    }
    fft(buffer);
    float energy = 0.0f;
    // The input is real, so the upper half of the spectrum mirrors the lower and bins 0 to 256
    // suffice.
    for (std::size_t k = 0; k < kBins; ++k) {
      power[k] = static_cast<float>(std::norm(buffer[k]) / static_cast<double>(kFft));
      energy += power[k];
    }
    // The log energy stands where coefficient 0 would, which is why the cepstra below start at c =
    // 1.
    rows.push_back(std::log(std::max(energy, kFloor)));
    for (std::size_t i = 0; i < kFilters; ++i) {
      float s = 0.0f;
      for (std::size_t k = bank[i].first; k < bank[i].last; ++k) s += bank[i].weight[k] * power[k];
      logs[i] = std::log(std::max(s, kFloor));
    }
    for (std::size_t c = 1; c <= kCepstra; ++c) {
      float sum = 0.0f;
      for (std::size_t i = 0; i < kFilters; ++i) sum += logs[i] * cosines[c - 1][i];
      rows.push_back(dct_scale * sum * lift[c - 1]);
    }
  }
  return rows;
}

error::Result<FeatureSet> features_from_wav(const std::filesystem::path& wav) {
  auto reader = platform::wav::Reader::open(wav);
  if (!reader) return error::fail(error::active_speaker("failed to open audio WAV: " + reader.error().text));
  const auto& layout = reader->layout();
  const std::size_t channels = std::max<std::size_t>(layout.channels, 1);
  // Read in bulk as -1..1; back on the 16-bit scale, an integer sample is its
  // stored value again exactly (the reader divided it by a power of two).
  const float scale = layout.format == platform::wav::SampleFormat::Float
                          ? 32768.0f
                          : static_cast<float>(1u << (layout.bits_per_sample - 1));
  std::vector<float> interleaved = platform::wav::read_all_float(*reader);
  for (float& v : interleaved) v *= scale;
  // Rounded up so that an incomplete last frame has a slot: 5 stereo samples make 3 mono ones.
  // Without it the sum below would write past the end.
  std::vector<float> mono((interleaved.size() + channels - 1) / channels, 0.0f);
  for (std::size_t i = 0; i < interleaved.size(); ++i) mono[i / channels] += interleaved[i];
  if (channels > 1)
    for (float& v : mono) v /= static_cast<float>(channels);
  return FeatureSet{{mfcc(mono), 0}};
}

std::vector<RowWindow> row_aligned_windows(const std::vector<TimeRange>& windows) {
  std::vector<RowWindow> out;
  for (const auto& w : windows) {
    // Rounds down for negative starts too, where plain division would round towards zero: 1234 ms
    // gives row 123, -15 ms gives row -2. The length grows by what the start moved back, so the
    // window's end stays put.
    const std::int64_t row = w.start_ms >= 0 ? w.start_ms / 10 : -((-w.start_ms + 9) / 10);
    out.push_back({row, row * 10, w.end_ms - row * 10});
  }
  return out;
}

error::Result<FeatureSet> extract_features(const std::filesystem::path& media, const std::vector<TimeRange>& ranges,
                                           std::int64_t duration_ms) {
  FeatureSet out;
  const auto windows = coverage::pad_and_merge_ranges(ranges, kDecodePadMs, kDecodeGapMs, duration_ms);
  for (const auto& window : row_aligned_windows(windows)) {
    // One window that fails to decode fails the whole call; no partial set is returned.
    BROLVEK_TRY(samples, decode_window(media, window));
    // Segments keep the order of the windows, and features_for_frames relies on that order for its
    // binary search.
    out.push_back({mfcc(*samples), window.first_row});
  }
  return out;
}

std::vector<float> features_for_frames(const FeatureSet& features, std::int64_t start_ms, std::size_t frames) {
  std::vector<float> out(frames * kRowsPerFrame * kRowWidth, 0.0f);
  if (features.empty()) return out;
  // Rounds to the nearest row: 1234 ms gives row 123 and 1235 ms gives row 124.
  const std::int64_t x = round_half_away(static_cast<double>(start_ms) / 10.0);
  // Finds the first segment that starts after row x; the one before it is the only one that can
  // hold x. When x lies before every segment, the first is used.
  auto after = std::upper_bound(features.begin(), features.end(), x,
                                [](std::int64_t row, const MfccSegment& s) { return row < s.first_row; });
  const MfccSegment& segment = after == features.begin() ? features.front() : *std::prev(after);
  const auto rows = static_cast<std::int64_t>(segment.rows.size() / kRowWidth);
  for (std::size_t r = 0; r < frames * kRowsPerFrame; ++r) {
    const std::int64_t local = x + static_cast<std::int64_t>(r) - segment.first_row;
    // Such rows keep their zeros. With x = 98 and a segment from row 100, output rows 0 and 1 stay
    // zero and row 2 takes the segment's first row.
    if (local < 0 || local >= rows) continue;
    std::copy_n(segment.rows.begin() + local * static_cast<std::int64_t>(kRowWidth), kRowWidth,
                out.begin() + static_cast<std::ptrdiff_t>(r * kRowWidth));
  }
  return out;
}

std::vector<std::pair<std::int64_t, std::int64_t>> speech_windows(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& spans, std::int64_t pad_ms, std::int64_t gap_ms) {
  std::vector<std::pair<std::int64_t, std::int64_t>> widened;
  widened.reserve(spans.size());
  // A span whose end lies before its start is treated as empty at its start, so widening cannot
  // turn it round.
  for (const auto& [s, e] : spans) widened.emplace_back(s - pad_ms, std::max(s, e) + pad_ms);
  std::sort(widened.begin(), widened.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& w : widened) {
    // Sorted by start, a window needs comparing only with the last one kept. With a pad of 100 and
    // a gap of 200, 1000–2000 and 2300–3000 become 900–2100 and 2200–3100, then one window
    // 900–3100. The larger end is kept because a window may lie wholly inside the one before.
    if (!out.empty() && w.first <= out.back().second + gap_ms)
      out.back().second = std::max(out.back().second, w.second);
    else
      out.push_back(w);
  }
  return out;
}

std::vector<float> pcm_samples(std::string_view bytes) {
  std::vector<float> out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Going through uint8_t stops a negative char from spreading its sign bits over the other
    // byte. The bytes 00 80 join to 0x8000, which as int16_t is -32768.
    const auto lo = static_cast<std::uint8_t>(bytes[i]);
    const auto hi = static_cast<std::uint8_t>(bytes[i + 1]);
    out.push_back(static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)))));
  }
  return out;
}

}  // namespace pipeline::active_speaker::audio
