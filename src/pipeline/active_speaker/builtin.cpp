#include "pipeline/active_speaker/builtin.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "pipeline/active_speaker/asd.hpp"

namespace pipeline::active_speaker::builtin {

namespace {

constexpr std::int64_t kStepMs = 40;  // one frame at 25 per second
constexpr std::size_t kRowsPerFrame = 4;

// Where the mouth and the upper face (eyes, nose) lie in a crop of the face
// box widened by 40%: the box spans 14%-86% of the crop, and on a frontal face
// the built-in detector's mouth keypoint sits about 68% down its box, the eyes
// about 35%. The mouth region runs from the lips' line to the chin, where a
// speaking jaw moves most.
struct Region {
  std::size_t top, bottom, left, right;
};
constexpr Region kMouth{70, 94, 36, 76};
constexpr Region kUpperFace{30, 62, 36, 76};

constexpr std::size_t kHalfWindow = 10;  // frames each side: 0.84 s in all
constexpr float kNoiseDiff = 0.5f;       // grey levels of frame-to-frame change a still picture keeps
// Log energy (16-bit scale, 512-sample frames) of a level about 44 dB below
// full scale: above it a frame carries voice, below it is room noise.
constexpr float kVoicedEnergy = 16.0f;
constexpr float kEnergyFloor = 14.0f;  // changes below this level are noise
constexpr float kVoicedShare = 0.6f;

float mean_change(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, const Region& r) {
  float sum = 0;
  for (std::size_t y = r.top; y < r.bottom; ++y)
    for (std::size_t x = r.left; x < r.right; ++x) {
      const std::size_t i = y * asd::kCropSide + x;
      sum += std::abs(static_cast<float>(a[i]) - static_cast<float>(b[i]));
    }
  return sum / static_cast<float>((r.bottom - r.top) * (r.right - r.left));
}

float pearson(std::span<const float> a, std::span<const float> b) {
  const auto n = static_cast<float>(a.size());
  if (a.size() < 3) return 0;
  float ma = 0, mb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= n, mb /= n;
  float sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  if (saa <= 1e-6f || sbb <= 1e-6f) return 0;
  return sab / std::sqrt(saa * sbb);
}

// The mean log energy of each frame's rows (missing rows read as silence).
std::vector<float> frame_energy(std::span<const float> audio_rows, std::size_t frames) {
  std::vector<float> out(frames, -87.0f);
  const std::size_t rows = audio_rows.size() / asd::kMfccWidth;
  for (std::size_t k = 0; k < frames; ++k) {
    float sum = 0;
    std::size_t count = 0;
    for (std::size_t r = k * kRowsPerFrame; r < (k + 1) * kRowsPerFrame && r < rows; ++r, ++count)
      sum += audio_rows[r * asd::kMfccWidth];
    if (count > 0) out[k] = sum / static_cast<float>(count);
  }
  return out;
}

std::optional<std::uint64_t> voice_at(const std::vector<VoiceSpan>& voices, std::int64_t t) {
  auto after = std::upper_bound(voices.begin(), voices.end(), t,
                                [](std::int64_t at, const VoiceSpan& v) { return at < v.start_ms; });
  if (after == voices.begin()) return std::nullopt;
  const auto& v = *std::prev(after);
  if (t >= v.end_ms) return std::nullopt;
  return v.voice;
}

bool person_visible(const std::vector<TrackSpan>& tracks, std::uint64_t person, std::int64_t t) {
  return std::any_of(tracks.begin(), tracks.end(), [&](const TrackSpan& s) {
    return s.person_id == person && s.first_ms <= t && t <= s.last_ms;
  });
}

std::vector<TrackSpan> track_spans(const std::vector<faces::FaceTrack>& tracks) {
  std::vector<TrackSpan> out;
  for (const auto& t : tracks)
    if (t.path.size() >= 2) out.push_back({t.id, t.person_id, t.path.front().ts_ms, t.path.back().ts_ms});
  return out;
}

}  // namespace

std::string scorer_name(std::optional<std::string_view> voices_model) {
  std::string name(kModelId);
  if (voices_model) name += "+" + std::string(*voices_model);
  return name;
}

std::vector<VoiceSpan> voice_spans(const std::vector<config::artifacts::SegmentSpeaker>& segments) {
  std::vector<VoiceSpan> out;
  for (const auto& s : segments)
    if (s.speaker > 0 && s.end_ms > s.start_ms) out.push_back({s.start_ms, s.end_ms, s.speaker});
  std::stable_sort(out.begin(), out.end(), [](const VoiceSpan& a, const VoiceSpan& b) { return a.start_ms < b.start_ms; });
  return out;
}

std::map<std::uint64_t, std::uint64_t> voice_owners(const std::vector<faces::FaceTrack>& tracks,
                                                    const std::vector<VoiceSpan>& voices) {
  const auto spans = track_spans(tracks);
  std::map<std::uint64_t, std::map<std::uint64_t, std::int64_t>> alone;  // voice → person → ms
  for (const auto& v : voices)
    for (std::int64_t t = v.start_ms; t < v.end_ms; t += kStepMs) {
      std::set<std::uint64_t> persons;
      for (const auto& s : spans)
        if (s.first_ms <= t && t <= s.last_ms) persons.insert(s.person_id);
      if (persons.size() == 1) alone[v.voice][*persons.begin()] += kStepMs;
    }
  std::map<std::uint64_t, std::uint64_t> owners;
  for (const auto& [voice, by_person] : alone) {
    std::int64_t total = 0;
    auto best = by_person.begin();
    for (auto it = by_person.begin(); it != by_person.end(); ++it) {
      total += it->second;
      if (it->second > best->second) best = it;
    }
    if (best->second >= kMinAloneMs && static_cast<float>(best->second) >= kOwnerShare * static_cast<float>(total))
      owners[voice] = best->first;
  }
  return owners;
}

Cues make_cues(const std::vector<faces::FaceTrack>& tracks,
               const std::vector<config::artifacts::SegmentSpeaker>& segments) {
  Cues cues;
  cues.voices = voice_spans(segments);
  cues.owners = voice_owners(tracks, cues.voices);
  cues.tracks = track_spans(tracks);
  return cues;
}

std::vector<float> mouth_scores(std::span<const std::vector<std::uint8_t>> crops, std::span<const float> audio_rows) {
  const std::size_t n = crops.size();
  if (n == 0) return {};
  // Change from the previous frame; the first frame takes the second's.
  std::vector<float> mouth(n, 0.0f), upper(n, 0.0f), loudness_change(n, 0.0f);
  const auto energy = frame_energy(audio_rows, n);
  for (std::size_t k = 1; k < n; ++k) {
    mouth[k] = mean_change(crops[k], crops[k - 1], kMouth);
    upper[k] = mean_change(crops[k], crops[k - 1], kUpperFace);
    loudness_change[k] = std::abs(std::max(energy[k], kEnergyFloor) - std::max(energy[k - 1], kEnergyFloor));
  }
  if (n >= 2) mouth[0] = mouth[1], upper[0] = upper[1], loudness_change[0] = loudness_change[1];

  std::vector<float> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t from = k > kHalfWindow ? k - kHalfWindow : 0;
    const std::size_t to = std::min(n, k + kHalfWindow + 1);
    float moved = 0, still = 0, voiced = 0;
    for (std::size_t i = from; i < to; ++i) {
      moved += mouth[i];
      still += upper[i] + kNoiseDiff;
      voiced += energy[i] > kVoicedEnergy ? 1.0f : 0.0f;
    }
    const auto count = static_cast<float>(to - from);
    // The mouth against the upper face: a head that moves or a picture that
    // flickers moves both; speech moves the mouth alone.
    const float ratio = n >= 2 ? moved / still : 0.0f;
    const float activity = std::clamp((ratio - 1.5f) / 2.0f, 0.0f, 1.0f);
    const float sync = pearson(std::span(mouth).subspan(from, to - from),
                               std::span(loudness_change).subspan(from, to - from));
    const float follows = std::clamp(0.75f + 0.5f * sync, 0.0f, 1.0f);
    // Speech leaves short gaps between words: a window voiced for 60% is all voice.
    const float voice = std::min(voiced / count / kVoicedShare, 1.0f);
    out[k] = 0.1f + 0.85f * activity * voice * follows;
  }
  return out;
}

std::vector<float> frame_scores(const Cues& cues, std::uint64_t track_id, std::span<const std::int64_t> frame_ms,
                                std::span<const std::vector<std::uint8_t>> crops, std::span<const float> audio_rows) {
  auto out = mouth_scores(crops, audio_rows);
  const auto self = std::find_if(cues.tracks.begin(), cues.tracks.end(),
                                 [&](const TrackSpan& s) { return s.track_id == track_id; });
  if (self == cues.tracks.end()) return out;
  for (std::size_t i = 0; i < out.size() && i < frame_ms.size(); ++i) {
    const auto voice = voice_at(cues.voices, frame_ms[i]);
    if (!voice) continue;
    const auto owner = cues.owners.find(*voice);
    if (owner == cues.owners.end() || !person_visible(cues.tracks, owner->second, frame_ms[i])) continue;
    out[i] = owner->second == self->person_id ? kOwnerScore : kOtherScore;
  }
  return out;
}

}  // namespace pipeline::active_speaker::builtin
