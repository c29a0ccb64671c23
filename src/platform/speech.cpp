#include "platform/speech.hpp"

#include <fmt/format.h>
#include <pocketsphinx.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

#include "pipeline/parallel.hpp"

namespace platform::speech {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFrameSamples = kSampleRate / 100;  // 10 ms, the decoder's frame
constexpr std::size_t kBlockSamples = kSampleRate / 2;    // fed between abort checks
constexpr std::int64_t kPauseFrames = 50;                 // a pause this long ends a segment
constexpr double kSearchSeconds = 5.0;                    // how far back a cut may move

const fs::path kDebianModel = "/usr/share/pocketsphinx/model/en-us";

struct DecoderDeleter {
  void operator()(ps_decoder_t* ps) const { ps_free(ps); }
};

// A decoder numbers its frames on from one utterance to the next, so its
// word times are shifted back by the frames it heard before.
struct Decoder {
  std::unique_ptr<ps_decoder_t, DecoderDeleter> ps;
  std::int64_t frames_before = 0;
};

std::string number(double v) { return fmt::format("{:g}", v); }

// One decoder per worker; loading shares nothing, so it is serialised only
// around pocketsphinx's global configuration parsing.
error::Result<Decoder> make_decoder(const Model& model) {
  static std::mutex init_mutex;
  std::lock_guard lock(init_mutex);
  const auto& s = model.settings;
  const std::string hmm = model.acoustic.string(), lm = model.language.string(), dict = model.dictionary.string();
  const std::string beam = number(s.beam), wbeam = number(s.wbeam), pbeam = number(s.pbeam), lw = number(s.lw),
                    fwdflatlw = number(s.fwdflatlw), bestpathlw = number(s.bestpathlw),
                    maxhmmpf = std::to_string(s.maxhmmpf);
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                 dict.c_str(), "-beam", beam.c_str(), "-wbeam", wbeam.c_str(), "-pbeam", pbeam.c_str(),
                                 "-lw", lw.c_str(), "-fwdflatlw", fwdflatlw.c_str(), "-bestpathlw", bestpathlw.c_str(),
                                 "-maxhmmpf", maxhmmpf.c_str(), "-fwdflat", s.fwdflat ? "yes" : "no", "-bestpath",
                                 "yes", "-remove_silence", "no", "-samprate", "16000", "-logfn", "/dev/null", nullptr);
  if (!config) return error::fail(error::internal("the decoder's settings were refused"));
  ps_decoder_t* ps = ps_init(config);
  cmd_ln_free_r(config);
  if (!ps) return error::fail(error::internal(fmt::format("cannot load the speech model in {}", hmm)));
  return Decoder{std::unique_ptr<ps_decoder_t, DecoderDeleter>(ps), 0};
}

// Decoders handed to workers as they start and taken back when they finish.
class DecoderPool {
 public:
  explicit DecoderPool(const Model& model) : model_(model) {}

  error::Result<Decoder> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        Decoder d = std::move(free_.back());
        free_.pop_back();
        return d;
      }
    }
    return make_decoder(model_);
  }
  void give_back(Decoder d) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(d));
  }

 private:
  const Model& model_;
  std::mutex mutex_;
  std::vector<Decoder> free_;
};

// The special-token form of a filler, or none for a word.
std::optional<std::string> special_token(std::string_view word) {
  if (word == "<s>") return "[_BEG_]";
  if (word == "</s>") return "[_END_]";
  if (word == "<sil>") return "[_SIL_]";
  if (word.starts_with("[") || word.starts_with("++") || word.starts_with("<")) {
    std::string inner;
    for (char c : word)
      if (c != '[' && c != ']' && c != '+' && c != '<' && c != '>') inner += c;
    return fmt::format("[_{}_]", inner);
  }
  return std::nullopt;
}

// "read(2)", an alternative pronunciation, is the word "read".
std::string plain_word(std::string_view word) {
  const auto paren = word.find('(');
  return std::string(paren == std::string_view::npos ? word : word.substr(0, paren));
}

struct PieceResult {
  std::vector<Segment> segments;
};

void close_segment(Segment& current, std::vector<Segment>& out) {
  const bool has_word =
      std::any_of(current.tokens.begin(), current.tokens.end(), [](const Token& t) { return !t.text.starts_with("["); });
  if (has_word) {
    out.push_back(std::move(current));
  }
  current = Segment{};
}

// The decoder's best path as segments, times shifted by `offset` frames; a
// long pause starts a new segment.
std::vector<Segment> collect_segments(ps_decoder_t* ps, std::int64_t offset, std::int64_t first, std::int64_t last) {
  std::vector<Segment> out;
  Segment current;
  logmath_t* lmath = ps_get_logmath(ps);
  for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
    int sf = 0, ef = 0;
    ps_seg_frames(seg, &sf, &ef);
    int32 ascr = 0, lscr = 0, lback = 0;
    const double p = logmath_exp(lmath, ps_seg_prob(seg, &ascr, &lscr, &lback));
    const std::string_view word = ps_seg_word(seg);
    Token token;
    // Held inside the piece: the decoder may pad its last frames.
    token.t0 = std::clamp<std::int64_t>(offset + sf, first, last);
    token.t1 = std::clamp<std::int64_t>(offset + ef + 1, token.t0, last);
    token.p = static_cast<float>(std::clamp(p, 0.0, 1.0));
    if (auto special = special_token(word)) {
      if (word == "<sil>" && ef + 1 - sf >= kPauseFrames) close_segment(current, out);
      token.text = *special;
    } else {
      token.text = " " + plain_word(word);
      if (current.tokens.empty() || current.text.empty()) current.t0 = token.t0;
      current.text += token.text;
      current.t1 = token.t1;
    }
    current.tokens.push_back(std::move(token));
  }
  close_segment(current, out);
  for (auto& s : out) {
    if (!s.text.empty() && s.text.front() == ' ') s.text.erase(0, 1);
  }
  return out;
}

std::vector<std::int16_t> to_pcm16(std::span<const float> samples) {
  std::vector<std::int16_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    out[i] = static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0f, 32767.0f / 32768.0f) * 32768.0f));
  return out;
}

struct Progress {
  std::atomic<std::size_t> done{0};
  std::size_t total = 1;
  std::mutex mutex;
  int last = -1;
  void add(std::size_t n, const FullParams& params) {
    const std::size_t now = done.fetch_add(n) + n;
    if (!params.progress) return;
    const int percent = static_cast<int>(std::min<std::size_t>(100, now * 100 / total));
    std::lock_guard lock(mutex);
    if (percent <= last) return;
    last = percent;
    params.progress(percent);
  }
};

error::Result<std::vector<Segment>> recognise_piece(Decoder& decoder, std::span<const float> piece,
                                                    std::int64_t offset_frames, const FullParams& params,
                                                    Progress& progress) {
  ps_decoder_t* ps = decoder.ps.get();
  const auto pcm = to_pcm16(piece);
  if (ps_start_utt(ps) < 0) return error::fail(error::internal("the decoder could not start an utterance"));
  // Fed in blocks, with the cepstral mean tracked as it goes: on synthetic
  // speech this hears more words than the whole piece's mean at once.
  for (std::size_t at = 0; at < pcm.size(); at += kBlockSamples) {
    if (params.abort && params.abort()) {
      ps_end_utt(ps);
      return error::fail(error::internal("aborted"));
    }
    const std::size_t n = std::min(kBlockSamples, pcm.size() - at);
    if (ps_process_raw(ps, pcm.data() + at, n, FALSE, FALSE) < 0) {
      ps_end_utt(ps);
      return error::fail(error::internal("the decoder refused the audio"));
    }
    progress.add(n, params);
  }
  if (ps_end_utt(ps) < 0) return error::fail(error::internal("the decoder could not finish an utterance"));
  const auto piece_frames = static_cast<std::int64_t>(piece.size() / kFrameSamples);
  auto segments = collect_segments(ps, offset_frames - decoder.frames_before, offset_frames, offset_frames + piece_frames);
  decoder.frames_before += ps_get_n_frames(ps);
  return segments;
}

bool is_model_folder(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec) && fs::exists(dir / "mdef", ec);
}

// The first file in `dir` whose name ends with `suffix`.
std::optional<fs::path> file_ending(const fs::path& dir, std::string_view suffix) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().ends_with(suffix)) return entry.path();
  return std::nullopt;
}

}  // namespace

Model debian_model() {
  return Model{kDebianModel / "en-us", kDebianModel / "en-us.lm.bin", kDebianModel / "cmudict-en-us.dict", {}};
}

error::Result<Model> resolve_model(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return debian_model();
  if (!is_model_folder(path))
    return error::fail(error::internal(fmt::format("{} is not a model this recogniser reads", path.string())));
  auto lm = file_ending(path, ".lm.bin");
  auto dict = file_ending(path, ".dict");
  if (!lm || !dict)
    return error::fail(error::internal(fmt::format("{} lacks a language model or a dictionary", path.string())));
  return Model{path, *lm, *dict, {}};
}

error::Result<std::shared_ptr<const Context>> init_from_file(const fs::path& path, const ContextParams&) {
  auto model = resolve_model(path);
  if (!model) return error::fail(model.error());
  std::error_code ec;
  for (const auto& file : {model->acoustic / "mdef", model->language, model->dictionary})
    if (!fs::exists(file, ec)) return error::fail(error::internal(fmt::format("missing model file {}", file.string())));
  return std::make_shared<const Context>(Context{*model, kPieceSeconds});
}

FullParams full_default_params() { return FullParams{}; }

std::string lang_str_full(int lang_id) { return lang_id == 0 ? "english" : ""; }

std::vector<std::size_t> piece_boundaries(std::span<const float> samples, double piece_seconds) {
  std::vector<std::size_t> cuts;
  const auto piece = static_cast<std::size_t>(piece_seconds * kSampleRate);
  const auto search = static_cast<std::size_t>(std::min(kSearchSeconds, piece_seconds / 2) * kSampleRate);
  std::size_t start = 0;
  while (samples.size() - start > piece + piece / 2) {
    const std::size_t target = start + piece;
    std::size_t best = target;
    double best_energy = INFINITY;
    for (std::size_t at = target - search; at + kFrameSamples <= target; at += kFrameSamples) {
      double energy = 0;
      for (std::size_t i = at; i < at + kFrameSamples; ++i) energy += samples[i] * samples[i];
      if (energy < best_energy) {
        best_energy = energy;
        best = at + kFrameSamples / 2;
      }
    }
    best -= best % kFrameSamples;  // pieces start on a decoder frame
    cuts.push_back(best);
    start = best;
  }
  return cuts;
}

error::Result<Recognition> full(const Context& context, const FullParams& params, std::span<const float> samples) {
  if (samples.empty()) return error::fail(error::internal("no samples"));
  std::vector<std::size_t> bounds{0};
  for (auto cut : piece_boundaries(samples, context.piece_seconds)) bounds.push_back(cut);
  bounds.push_back(samples.size());
  const std::size_t pieces = bounds.size() - 1;

  DecoderPool pool(context.model);
  Progress progress;
  progress.total = samples.size();
  std::vector<std::vector<Segment>> results(pieces);
  auto ran = pipeline::parallel::for_each_chunked(
      pieces, static_cast<std::size_t>(std::max(params.n_threads, 1)),
      [&](std::size_t i) -> error::Result<void> {
        auto decoder = pool.take();
        if (!decoder) return error::fail(decoder.error());
        const auto piece = samples.subspan(bounds[i], bounds[i + 1] - bounds[i]);
        auto segments = recognise_piece(*decoder, piece, static_cast<std::int64_t>(bounds[i] / kFrameSamples),
                                        params, progress);
        pool.give_back(std::move(*decoder));
        if (!segments) return error::fail(segments.error());
        results[i] = std::move(*segments);
        return {};
      },
      {});
  if (!ran) return error::fail(ran.error());
  Recognition out;
  for (auto& piece : results)
    for (auto& segment : piece) out.segments.push_back(std::move(segment));
  return out;
}

}  // namespace platform::speech
