#include "platform/speech.hpp"

#include <fmt/format.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

#include "config/parallel.hpp"  // recognition shares the process-wide worker budget and its piece queue
#include "error/try.hpp"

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

// The cepstral mean a decoder starts from. Fed in blocks, the decoder
// tracks the mean as it goes and carries it into its next utterance, so it
// is put back before every piece.
struct CmnState {
  std::vector<mfcc_t> mean, sum;
  int32 nframe = 0;
};

// One worker's decoder. Every piece starts from the state the decoder had
// when it was loaded, so a piece is heard the same whichever decoder takes
// it and whatever that decoder heard before.
struct Decoder {
  std::unique_ptr<ps_decoder_t, DecoderDeleter> ps;
  std::optional<CmnState> initial_cmn;
};

std::string number(double v) { return fmt::format("{:g}", v); }

cmn_t* cmn_of(ps_decoder_t* ps) {
  feat_t* feat = ps_get_feat(ps);
  return feat ? feat->cmn_struct : nullptr;
}

std::optional<CmnState> save_cmn(ps_decoder_t* ps) {
  const cmn_t* cmn = cmn_of(ps);
  if (!cmn || !cmn->cmn_mean || !cmn->sum) return std::nullopt;
  const auto n = static_cast<std::size_t>(cmn->veclen);
  return CmnState{{cmn->cmn_mean, cmn->cmn_mean + n}, {cmn->sum, cmn->sum + n}, cmn->nframe};
}

void restore_cmn(ps_decoder_t* ps, const CmnState& state) {
  cmn_t* cmn = cmn_of(ps);
  if (!cmn || static_cast<std::size_t>(cmn->veclen) != state.mean.size()) return;
  std::copy(state.mean.begin(), state.mean.end(), cmn->cmn_mean);
  std::copy(state.sum.begin(), state.sum.end(), cmn->sum);
  cmn->nframe = state.nframe;
}

// A fresh stream numbers its frames from 0 (segment times are stream-wide)
// and forgets the noise level it measured.
bool start_piece(Decoder& decoder) {
  ps_decoder_t* ps = decoder.ps.get();
  if (ps_start_stream(ps) < 0) return false;
  if (decoder.initial_cmn) restore_cmn(ps, *decoder.initial_cmn);
  return ps_start_utt(ps) >= 0;
}

// The library's log goes nowhere. Set once for the process: a log file named
// in each decoder's settings would be reopened by every load, which kept the
// loads from running side by side.
void quiet_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });
}

// One decoder per worker. Loads share nothing, so workers load theirs at
// the same time.
error::Result<Decoder> make_decoder(const Model& model) {
  quiet_library_log();
  const auto& s = model.settings;
  const std::string hmm = model.acoustic.string(), lm = model.language.string(), dict = model.dictionary.string();
  const std::string beam = number(s.beam), wbeam = number(s.wbeam), pbeam = number(s.pbeam), lw = number(s.lw),
                    fwdflatlw = number(s.fwdflatlw), bestpathlw = number(s.bestpathlw),
                    maxhmmpf = std::to_string(s.maxhmmpf);
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                 dict.c_str(), "-beam", beam.c_str(), "-wbeam", wbeam.c_str(), "-pbeam", pbeam.c_str(),
                                 "-lw", lw.c_str(), "-fwdflatlw", fwdflatlw.c_str(), "-bestpathlw", bestpathlw.c_str(),
                                 "-maxhmmpf", maxhmmpf.c_str(), "-fwdflat", s.fwdflat ? "yes" : "no", "-bestpath",
                                 "yes", "-remove_silence", "no", "-samprate", "16000", nullptr);
  if (!config) return error::fail(error::internal("the decoder's settings were refused"));
  ps_decoder_t* ps = ps_init(config);
  cmd_ln_free_r(config);
  if (!ps) return error::fail(error::internal(fmt::format("cannot load the speech model in {}", hmm)));
  Decoder decoder{std::unique_ptr<ps_decoder_t, DecoderDeleter>(ps), std::nullopt};
  decoder.initial_cmn = save_cmn(ps);
  return decoder;
}

// A piece of the audio and where it starts (a whole number of frames).
struct Piece {
  std::uint64_t start = 0;
  std::vector<float> samples;
};

// Cuts the samples a source gives into pieces while reading it, holding no
// more than a piece and a half at a time.
class PieceCutter {
 public:
  PieceCutter(const SampleSource& read, double piece_seconds)
      : read_(read),
        piece_(static_cast<std::size_t>(piece_seconds * kSampleRate)),
        search_(static_cast<std::size_t>(std::min(kSearchSeconds, piece_seconds / 2) * kSampleRate)) {}

  // The next piece; none once the source is used up.
  error::Result<std::optional<Piece>> next() {
    const std::size_t longest = piece_ + piece_ / 2;
    BROLVEK_TRY_VOID(fill(longest + 1));
    if (buffer_.empty()) return std::optional<Piece>{};
    // Only a remainder longer than a piece and a half is cut again.
    const std::size_t cut = buffer_.size() > longest ? quietest_cut() : buffer_.size();
    Piece piece{start_, std::vector<float>(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cut))};
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cut));
    start_ += cut;
    return std::optional<Piece>{std::move(piece)};
  }

  bool read_any() const { return read_any_; }

 private:
  error::Result<void> fill(std::size_t want) {
    while (!ended_ && buffer_.size() < want) {
      const std::size_t have = buffer_.size();
      buffer_.resize(want);
      auto got = read_(std::span(buffer_).subspan(have));
      if (!got) {
        buffer_.resize(have);
        return error::fail(got.error());
      }
      buffer_.resize(have + std::min(*got, want - have));
      if (*got == 0) ended_ = true;
      else read_any_ = true;
    }
    return {};
  }

  // The middle of the quietest 10 ms of the last seconds before a piece's
  // length, rounded down to a decoder frame.
  std::size_t quietest_cut() const {
    std::size_t best = piece_;
    double best_energy = INFINITY;
    for (std::size_t at = piece_ - search_; at + kFrameSamples <= piece_; at += kFrameSamples) {
      double energy = 0;
      for (std::size_t i = at; i < at + kFrameSamples; ++i) energy += buffer_[i] * buffer_[i];
      if (energy < best_energy) {
        best_energy = energy;
        best = at + kFrameSamples / 2;
      }
    }
    return best - best % kFrameSamples;
  }

  const SampleSource& read_;
  std::size_t piece_, search_;
  std::vector<float> buffer_;
  std::uint64_t start_ = 0;  // where buffer_ starts in the whole audio
  bool ended_ = false, read_any_ = false;
};

// A source over samples already in memory.
SampleSource span_source(std::span<const float> samples) {
  return [samples, at = std::size_t{0}](std::span<float> out) mutable -> error::Result<std::size_t> {
    const std::size_t n = std::min(out.size(), samples.size() - at);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    at += n;
    return n;
  };
}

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
  std::atomic<std::uint64_t> done{0};
  std::uint64_t total = 1;
  std::mutex mutex;
  int last = -1;
  void add(std::uint64_t n, const FullParams& params) { report(done.fetch_add(n) + n, params); }
  void finish(const FullParams& params) { report(total, params); }

 private:
  void report(std::uint64_t now, const FullParams& params) {
    if (!params.progress) return;
    const int percent = static_cast<int>(std::min<std::uint64_t>(100, now * 100 / std::max<std::uint64_t>(total, 1)));
    std::lock_guard lock(mutex);
    if (percent <= last) return;
    last = percent;
    params.progress(percent);
  }
};

error::Result<std::vector<Segment>> recognise_piece(Decoder& decoder, const Piece& piece, const FullParams& params,
                                                    Progress& progress) {
  ps_decoder_t* ps = decoder.ps.get();
  const auto pcm = to_pcm16(piece.samples);
  if (!start_piece(decoder)) return error::fail(error::internal("the decoder could not start an utterance"));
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
  const auto first = static_cast<std::int64_t>(piece.start / kFrameSamples);
  const auto frames = static_cast<std::int64_t>(piece.samples.size() / kFrameSamples);
  return collect_segments(ps, first, first, first + frames);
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
  BROLVEK_TRY(model, resolve_model(path));
  std::error_code ec;
  for (const auto& file : {model->acoustic / "mdef", model->language, model->dictionary})
    if (!fs::exists(file, ec)) return error::fail(error::internal(fmt::format("missing model file {}", file.string())));
  return std::make_shared<const Context>(Context{*model, kPieceSeconds});
}

FullParams full_default_params() { return FullParams{}; }

std::string lang_str_full(int lang_id) { return lang_id == 0 ? "english" : ""; }

std::vector<std::size_t> piece_boundaries(std::span<const float> samples, double piece_seconds) {
  const SampleSource read = span_source(samples);
  PieceCutter cutter(read, piece_seconds);
  std::vector<std::size_t> cuts;
  while (auto piece = cutter.next()) {
    if (!*piece) break;
    if ((*piece)->start > 0) cuts.push_back(static_cast<std::size_t>((*piece)->start));
  }
  return cuts;
}

error::Result<Recognition> full(const Context& context, const FullParams& params, std::span<const float> samples) {
  if (samples.empty()) return error::fail(error::internal("no samples"));
  return full_streamed(context, params, samples.size(), span_source(samples));
}

error::Result<Recognition> full_streamed(const Context& context, const FullParams& params, std::uint64_t total_samples,
                                         const SampleSource& read) {
  PieceCutter cutter(read, context.piece_seconds);
  Progress progress;
  progress.total = total_samples;
  BROLVEK_TRY(pieces, config::parallel::run_queue_workers<std::vector<Segment>>(
      static_cast<std::size_t>(std::max(params.n_threads, 1)), [&] { return make_decoder(context.model); },
      [&] { return cutter.next(); },
      [&](Decoder& decoder, Piece piece) { return recognise_piece(decoder, piece, params, progress); },
      error::internal("a recognition worker failed")));
  if (!cutter.read_any()) return error::fail(error::internal("no samples"));
  progress.finish(params);
  Recognition out;
  for (auto& piece : *pieces)
    for (auto& segment : piece) out.segments.push_back(std::move(segment));
  return out;
}

}  // namespace platform::speech
