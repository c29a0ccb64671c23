#pragma once
// A conversation spoken by espeak-ng: turns that alternate between a male
// voice ("en-us") and a female one ("en-us+f3"), or use the male voice alone,
// joined at 16 kHz mono with short pauses, with the turns' times known to
// the millisecond. Written once per directory and kept there.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "pipeline/transcribe/model.hpp"
#include "platform/wav.hpp"
#include "support/media_fixture.hpp"
#include "support/wav_fixture.hpp"

namespace voices_fixture {

namespace fs = std::filesystem;

inline constexpr const char* kLines[] = {
    "The quarterly numbers came in lower than we expected, mostly because shipping costs doubled over the summer.",
    "That is true, but the new warehouse should bring those costs back down before the end of the year.",
    "I hope so. The board wants a plan by next month, and they will ask about every single delay.",
    "Then let us show them the timeline we drafted, with the three stages and the budget for each one.",
    "Good idea. We should also mention the hiring freeze, because it changes who can run the second stage.",
    "Right. I can talk to the regional managers this week and find out who has people to spare.",
    "Please do, and ask them about the training program too, since the new software launches in spring.",
    "Most of them finished the first module already. The second module opens on the fifteenth.",
};

struct Turn {
  bool female = false;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

struct Conversation {
  fs::path wav;
  std::vector<Turn> turns;
  std::int64_t duration_ms = 0;
};

inline std::vector<std::int16_t> speak(const fs::path& dir, const std::string& voice, const std::string& text) {
  const fs::path raw = dir / "line.wav", resampled = dir / "line16.wav";
  test_support::run_fixture_tool("/usr/bin/espeak-ng", {"-v", voice, "-w", raw.string(), text}, "speech");
  test_support::run_fixture_tool("/usr/bin/ffmpeg",
                                 {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", raw.string(), "-ar",
                                  "16000", "-ac", "1", "-c:a", "pcm_s16le", resampled.string()},
                                 "speech");
  auto reader = platform::wav::Reader::open(resampled);
  if (!reader) throw std::runtime_error("resampled speech does not read");
  std::vector<std::int16_t> out;
  while (auto s = reader->next_int()) out.push_back(static_cast<std::int16_t>(*s));
  return out;
}

// `turns` turns cycling through the lines; espeak's own leading and trailing
// silence is part of each turn, and 300 ms of silence lies between turns.
inline Conversation conversation(const fs::path& dir, std::size_t turns, bool two_voices = true) {
  fs::create_directories(dir);
  Conversation c;
  c.wav = dir / (two_voices ? "conversation.wav" : "monologue.wav");
  std::vector<std::int16_t> all;
  const std::size_t pause = 16000 * 3 / 10;
  for (std::size_t t = 0; t < turns; ++t) {
    const bool female = two_voices && t % 2 == 1;
    const auto said = speak(dir, female ? "en-us+f3" : "en-us", kLines[t % std::size(kLines)]);
    Turn turn{female, static_cast<std::int64_t>(all.size() / 16), 0};
    all.insert(all.end(), said.begin(), said.end());
    turn.end_ms = static_cast<std::int64_t>(all.size() / 16);
    c.turns.push_back(turn);
    all.insert(all.end(), pause, 0);
  }
  c.duration_ms = static_cast<std::int64_t>(all.size() / 16);
  test_support::WavBytes bytes;
  bytes.sample_rate = 16000;
  bytes.pcm16(all).write(c.wav);
  return c;
}

// One segment per turn; a turn longer than 5 s is cut into two segments
// (unequal, so segments of both lengths occur).
inline pipeline::transcribe::Transcript transcript_of(const Conversation& c) {
  pipeline::transcribe::Transcript t;
  t.language = "english";
  for (const auto& turn : c.turns) {
    const std::int64_t length = turn.end_ms - turn.start_ms;
    if (length > 5000) {
      const std::int64_t cut = turn.start_ms + length * 2 / 3;
      t.segments.push_back({"words", turn.start_ms, cut, {}});
      t.segments.push_back({"words", cut, turn.end_ms, {}});
    } else {
      t.segments.push_back({"words", turn.start_ms, turn.end_ms, {}});
    }
  }
  return t;
}

// The conversation kept below `cache`, made by the first test process that
// asks (in a scratch folder moved into place, so parallel processes never
// see half of it) and read back by the others.
inline Conversation cached_conversation(const fs::path& cache, std::size_t turns, bool two_voices = true) {
  const fs::path dir = cache / ("voices-v1-" + std::to_string(turns) + (two_voices ? "-two" : "-one"));
  // One process speaks; the others wait on the lock and then read its result.
  const int lock = ::open((cache / "voices.lock").c_str(), O_CREAT | O_RDWR, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  if (!fs::exists(dir / "turns.txt")) {
    const fs::path scratch = cache / ("voices-tmp-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    const auto made = conversation(scratch, turns, two_voices);
    {
      std::ofstream out(scratch / "turns.txt");
      out << made.duration_ms << "\n";
      for (const auto& t : made.turns) out << t.female << " " << t.start_ms << " " << t.end_ms << "\n";
    }
    std::error_code ec;
    fs::rename(scratch, dir, ec);
    if (ec) fs::remove_all(scratch);  // another process got there first
  }
  if (lock >= 0) ::close(lock);
  Conversation c;
  c.wav = dir / (two_voices ? "conversation.wav" : "monologue.wav");
  std::ifstream in(dir / "turns.txt");
  in >> c.duration_ms;
  Turn t;
  while (in >> t.female >> t.start_ms >> t.end_ms) c.turns.push_back(t);
  return c;
}

}  // namespace voices_fixture
