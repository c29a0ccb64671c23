#pragma once
// Real recorded speech with its words: the read-book clips of Debian's
// pocketsphinx-testdata and the channel names spoken in alsa-utils' test
// sounds, resampled to 16 kHz mono and joined with 600 ms of silence. Each
// clip keeps where it lies in the whole and, when it is a clean studio
// recording (its quiet stretches 50 dB below its loudest), where its speech
// begins: the first 10 ms whose level reaches 1% of the loudest. (The read
// book clips breathe and hiss 30 dB below their speech, so no level tells
// where their first word begins.)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "clients/ffmpeg_tool.hpp"
#include "platform/wav.hpp"
#include "support/wav_fixture.hpp"

namespace real_speech {

namespace fs = std::filesystem;

inline const fs::path kBookDir = "/usr/share/pocketsphinx/test/data/librivox";
inline const fs::path kChannelDir = "/usr/share/sounds/alsa";

struct Clip {
  std::string words;  // lower case, as said
  std::int64_t start_ms = 0, end_ms = 0;
  std::optional<std::int64_t> onset_ms;  // where the speech begins in the whole, for a clean clip
};

struct Recording {
  fs::path wav;
  std::vector<Clip> clips;
  std::string words() const {
    std::string all;
    for (const auto& c : clips) all += c.words + " ";
    return all;
  }
};

// Words of `said` found in order in `heard` (longest common subsequence of
// lower-case words), over the words of `said`. The transcriptions spell out
// what is said ("mister"), and the recogniser writes it as print does
// ("Mr."): a title is compared as it is said.
inline double word_recall(const std::string& said, const std::string& heard) {
  auto words = [](const std::string& text) {
    static const std::pair<std::string_view, std::string_view> kSaid[] = {
        {"mr", "mister"}, {"mrs", "missus"}, {"dr", "doctor"}};
    std::vector<std::string> out;
    std::regex word("[a-z']+");
    std::string lower = text;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto it = std::sregex_iterator(lower.begin(), lower.end(), word); it != std::sregex_iterator(); ++it) {
      std::string w = it->str();
      for (const auto& [written, spoken] : kSaid)
        if (w == written) w = spoken;
      out.push_back(std::move(w));
    }
    return out;
  };
  const auto a = words(said), b = words(heard);
  if (a.empty()) return 0;
  std::vector<std::size_t> row(b.size() + 1, 0), next(b.size() + 1, 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < b.size(); ++j)
      next[j + 1] = a[i] == b[j] ? row[j] + 1 : std::max(row[j + 1], next[j]);
    std::swap(row, next);
  }
  return static_cast<double>(row[b.size()]) / static_cast<double>(a.size());
}

inline bool available() { return fs::exists(kBookDir / "transcription") && fs::exists(kChannelDir / "Front_Left.wav"); }

inline std::vector<std::int16_t> read_16k(const fs::path& source, const fs::path& scratch) {
  auto converted = clients::ffmpeg::run_captured(
      "/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", source.string(), "-ar", "16000",
                          "-ac", "1", "-c:a", "pcm_s16le", scratch.string()},
      60'000);
  if (!converted || !converted->success()) throw std::runtime_error("ffmpeg could not resample " + source.string());
  auto reader = platform::wav::Reader::open(scratch);
  if (!reader) throw std::runtime_error("resampled speech does not read");
  std::vector<std::int16_t> out;
  while (auto s = reader->next_int()) out.push_back(static_cast<std::int16_t>(*s));
  return out;
}

// The root-mean-square level of each whole 10 ms of 16 kHz samples.
inline std::vector<double> levels_10ms(const std::vector<std::int16_t>& samples) {
  std::vector<double> levels;
  for (std::size_t at = 0; at + 160 <= samples.size(); at += 160) {
    double sum = 0;
    for (std::size_t i = at; i < at + 160; ++i) sum += double(samples[i]) * samples[i];
    levels.push_back(std::sqrt(sum / 160));
  }
  return levels;
}

// Milliseconds from the clip's start to its speech; none for a noisy clip.
inline std::optional<std::int64_t> onset_ms(const std::vector<std::int16_t>& samples) {
  const auto levels = levels_10ms(samples);
  if (levels.empty()) return std::nullopt;
  auto sorted = levels;
  std::sort(sorted.begin(), sorted.end());
  const double loudest = sorted.back(), quiet = sorted[sorted.size() / 10];
  if (quiet > loudest / 300) return std::nullopt;
  const auto first = std::find_if(levels.begin(), levels.end(), [&](double l) { return l >= loudest / 100; });
  return (first - levels.begin()) * 10;
}

// The (file, words) pairs: book clips from their transcription file, and the
// spoken channel names (the noise test left out).
inline std::vector<std::pair<fs::path, std::string>> sources() {
  std::vector<std::pair<fs::path, std::string>> out;
  std::ifstream lines(kBookDir / "transcription");
  const std::regex line(R"(<s>\s*(.*?)\s*</s>\s*\((\S+)\))");
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (std::regex_search(text, m, line)) out.emplace_back(kBookDir / (m[2].str() + ".wav"), m[1].str());
  }
  for (const char* name : {"Front_Center", "Front_Left", "Front_Right", "Rear_Center", "Rear_Left", "Rear_Right",
                           "Side_Left", "Side_Right"}) {
    std::string words = name;
    std::replace(words.begin(), words.end(), '_', ' ');
    std::transform(words.begin(), words.end(), words.begin(), [](unsigned char c) { return std::tolower(c); });
    out.emplace_back(kChannelDir / (std::string(name) + ".wav"), words);
  }
  return out;
}

// Writes the joined recording into `dir`.
inline Recording make(const fs::path& dir) {
  fs::create_directories(dir);
  Recording r;
  r.wav = dir / "real-speech.wav";
  std::vector<std::int16_t> all;
  const std::size_t pause = 16000 * 6 / 10;
  all.insert(all.end(), pause, 0);
  for (const auto& [file, words] : sources()) {
    const auto clip = read_16k(file, dir / "clip.wav");
    Clip c{words, static_cast<std::int64_t>(all.size() / 16), 0, std::nullopt};
    if (auto onset = onset_ms(clip)) c.onset_ms = c.start_ms + *onset;
    all.insert(all.end(), clip.begin(), clip.end());
    c.end_ms = static_cast<std::int64_t>(all.size() / 16);
    r.clips.push_back(c);
    all.insert(all.end(), pause, 0);
  }
  test_support::WavBytes bytes;
  bytes.sample_rate = 16000;
  bytes.pcm16(all).write(r.wav);
  return r;
}

// The recording with a sound beneath it, at the recording's length: pink
// noise about 20 dB under the speech (the same noise every time: a noise
// drawn afresh heard 0.931 of the words in one run and 0.977 in the next),
// or chords that change every two seconds about as loud as music under a
// talk.
enum class Beneath { Noise, Music };

inline fs::path with_beneath(const Recording& recording, Beneath beneath, const fs::path& out) {
  const std::string source = beneath == Beneath::Noise
                                 ? "anoisesrc=color=pink:amplitude=0.03:sample_rate=16000:seed=1"
                                 : "aevalsrc=0.03*sin(2*PI*(220+55*mod(floor(t/2)\\,4))*t)+0.02*sin(2*PI*330*t)"
                                   "+0.015*sin(2*PI*(440+110*mod(floor(t/2)\\,3))*t):sample_rate=16000";
  auto mixed = clients::ffmpeg::run_captured(
      "/usr/bin/ffmpeg",
      {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", recording.wav.string(), "-f", "lavfi", "-i",
       source, "-filter_complex", "[0:a][1:a]amix=inputs=2:duration=first:normalize=0", "-ar", "16000", "-ac", "1",
       "-c:a", "pcm_s16le", out.string()},
      60'000);
  if (!mixed || !mixed->success()) throw std::runtime_error("ffmpeg could not mix a sound beneath the speech");
  return out;
}

}  // namespace real_speech
