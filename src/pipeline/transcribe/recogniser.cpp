#include "pipeline/transcribe/recogniser.hpp"

#include <fmt/format.h>
#include <ggml-backend.h>
#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>

#include "config/parallel.hpp"
#include "error/try.hpp"

namespace pipeline::transcribe::recogniser {

struct Model {
  whisper_context* ctx = nullptr;
  bool multilingual = false;
  ~Model() {
    if (ctx) whisper_free(ctx);
  }
};

namespace {

constexpr std::size_t kDtwMemory = 128u * 1024u * 1024u;

// The library's last error line on this thread, for the error texts; its
// other lines go nowhere.
thread_local std::string last_library_error;

void keep_errors(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_ERROR || !text) return;
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  if (!line.empty()) last_library_error = std::move(line);
}

void route_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(keep_errors, nullptr); });
}

std::string library_error(std::string_view otherwise) {
  return last_library_error.empty() ? std::string(otherwise) : last_library_error;
}

error::AppError failure(std::string_view what, std::string_view why) {
  return error::transcribe(fmt::format("{}: {}", what, why));
}

bool aborted(const std::function<bool()>& abort) { return abort && abort(); }

// The model file as the library reads it. Once the recognition is cancelled
// the file reads as ended before the next tensor, so the load stops there
// and fails: a large model takes seconds to load from a cold disk.
struct ModelFile {
  std::ifstream in;
  const std::function<bool()>* abort = nullptr;
};

whisper_model_loader cancellable_loader(ModelFile& file) {
  whisper_model_loader loader{};
  loader.context = &file;
  loader.read = [](void* context, void* out, std::size_t size) {
    static_cast<ModelFile*>(context)->in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    return size;
  };
  loader.eof = [](void* context) {
    auto* file = static_cast<ModelFile*>(context);
    return file->in.eof() || aborted(*file->abort);
  };
  loader.close = [](void* context) { static_cast<ModelFile*>(context)->in.close(); };
  return loader;
}

struct StateDeleter {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};
using State = std::unique_ptr<whisper_state, StateDeleter>;

// Progress over all pieces: what the finished pieces held plus what the
// running pieces have heard so far (the workers hear pieces side by side, so
// most of the recognition passes before the first piece is finished),
// reported only when it rises.
class Progress {
 public:
  Progress(const Options& options, std::size_t total) : options_(options), total_(std::max<std::size_t>(total, 1)) {}
  void heard_more(std::size_t samples) {
    std::lock_guard lock(mutex_);
    running_ += samples;
    report(done_ + running_);
  }
  void piece_done(std::size_t length, std::size_t heard) {
    std::lock_guard lock(mutex_);
    running_ -= heard;
    done_ += length;
    report(done_ + running_);
  }

 private:
  void report(std::size_t heard) {
    const double fraction = std::min(1.0, static_cast<double>(heard) / static_cast<double>(total_));
    if (fraction <= last_ || !options_.progress) return;
    last_ = fraction;
    options_.progress(fraction);
  }
  const Options& options_;
  std::size_t total_;
  std::size_t done_ = 0;
  std::size_t running_ = 0;
  double last_ = 0;
  std::mutex mutex_;
};

std::optional<double> foreign_speech_score(const Model& model, whisper_state* state, const Options& options);

// A window shorter than this is not checked for another language: too little to tell.
constexpr std::size_t kShortestChecked = 16000;

// One piece being heard: its share of the progress grows as the recogniser
// moves through it, window by window and, within a window, with each
// timestamp the decoder writes. The windows are counted, and a window that
// holds one of the piece's language-check places is scored before the next
// window's encoding replaces it (or after the last).
struct Call {
  const Model* model = nullptr;
  whisper_state* state = nullptr;
  const Options* options = nullptr;
  Progress* progress = nullptr;
  std::size_t length = 0;
  std::vector<std::size_t> check_at;  // samples into the piece
  std::size_t heard = 0;
  std::size_t window_start = 0;
  std::size_t windows = 0;
  std::optional<std::size_t> encoded_from;  // the window the state holds, not yet looked at
  std::vector<double> foreign_scores;
  void window_starts_at(int percent) {
    window_start = length * static_cast<std::size_t>(std::clamp(percent, 0, 100)) / 100;
    hear_up_to(window_start);
  }
  void hear_up_to(std::size_t samples) {
    samples = std::min(samples, length);
    if (samples <= heard) return;
    progress->heard_more(samples - heard);
    heard = samples;
  }
  void encoding_window() {
    window_heard_up_to(window_start);
    ++windows;
    encoded_from = window_start;
  }
  // The window the state holds ends at `end`: scored when a place to check lies in it.
  void window_heard_up_to(std::size_t end) {
    if (!encoded_from) return;
    const std::size_t from = *encoded_from;
    encoded_from.reset();
    const auto inside = [&](std::size_t at) { return at >= from && at < end; };
    if (end - from < kShortestChecked || std::none_of(check_at.begin(), check_at.end(), inside)) return;
    std::erase_if(check_at, inside);
    if (auto score = foreign_speech_score(*model, state, *options)) foreign_scores.push_back(*score);
  }
  void done() { progress->piece_done(length, heard); }
};

whisper_full_params decoding_params(const Model& model, const Options& options, Call& call) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.n_threads = std::max(options.threads_per_worker, 1);
  p.n_max_text_ctx = 0;
  p.no_context = true;
  // An English-only model cannot tell languages apart: it is told English.
  p.language = model.multilingual ? "auto" : "en";
  p.detect_language = false;
  p.translate = false;
  p.print_special = p.print_progress = p.print_realtime = p.print_timestamps = false;
  p.token_timestamps = true;
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.temperature = 0.0f;
  p.temperature_inc = 0.2f;
  p.entropy_thold = 2.4f;
  p.logprob_thold = -1.0f;
  p.no_speech_thold = 0.6f;
  p.progress_callback = [](whisper_context*, whisper_state*, int percent, void* user) {
    static_cast<Call*>(user)->window_starts_at(percent);
  };
  p.progress_callback_user_data = &call;
  // Only looks: the latest timestamp token is how far into the window the
  // decoder has got (one step is 20 ms, 320 samples).
  p.logits_filter_callback = [](whisper_context* ctx, whisper_state*, const whisper_token_data* tokens, int n_tokens,
                                float*, void* user) {
    const whisper_token first_timestamp = whisper_token_beg(ctx);
    for (int i = n_tokens - 1; i >= 0; --i) {
      if (tokens[i].id < first_timestamp) continue;
      auto* c = static_cast<Call*>(user);
      c->hear_up_to(c->window_start + static_cast<std::size_t>(tokens[i].id - first_timestamp) * 320);
      return;
    }
  };
  p.logits_filter_callback_user_data = &call;
  p.encoder_begin_callback = [](whisper_context*, whisper_state*, void* user) {
    static_cast<Call*>(user)->encoding_window();
    return true;
  };
  p.encoder_begin_callback_user_data = &call;
  p.abort_callback = [](void* user) { return aborted(static_cast<Call*>(user)->options->abort); };
  p.abort_callback_user_data = &call;
  return p;
}

struct PieceResult {
  std::vector<platform::speech::Segment> segments;
  int lang_id = -1;
  std::vector<double> foreign_scores;  // of the windows checked for another language
  std::size_t windows = 0;
  std::size_t encoder_passes = 0;
};

// Times in 10 ms steps from the audio's start; `end` is the piece's end. The
// library's last window is padded past the sound, and a segment it hears in
// that padding may be stamped past the piece: no time is let past its end.
error::Result<PieceResult> read_piece(const Model& model, whisper_state* state, std::int64_t offset,
                                      std::int64_t end) {
  const auto within = [end](std::int64_t t) { return std::min(t, end); };
  PieceResult out;
  const int n_segments = whisper_full_n_segments_from_state(state);
  for (int i = 0; i < n_segments; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state, i);
    if (!text) return error::fail(error::transcribe(fmt::format("segment {} text: no text", i)));
    platform::speech::Segment segment;
    segment.text = text;
    segment.t0 = within(whisper_full_get_segment_t0_from_state(state, i) + offset);
    segment.t1 = within(whisper_full_get_segment_t1_from_state(state, i) + offset);
    const int n_tokens = whisper_full_n_tokens_from_state(state, i);
    for (int j = 0; j < n_tokens; ++j) {
      const char* token_text = whisper_full_get_token_text_from_state(model.ctx, state, i, j);
      if (!token_text) return error::fail(error::transcribe(fmt::format("token {}/{}: no text", i, j)));
      const whisper_token_data data = whisper_full_get_token_data_from_state(state, i, j);
      platform::speech::Token token{token_text, within(data.t0 + offset), within(data.t1 + offset),
                                    data.t_dtw >= 0 ? within(data.t_dtw + offset) : -1,
                                    whisper_full_get_token_p_from_state(state, i, j)};
      segment.tokens.push_back(std::move(token));
    }
    out.segments.push_back(std::move(segment));
  }
  out.lang_id = whisper_full_lang_id_from_state(state);
  return out;
}

constexpr std::string_view kForeignAnnotation = " (speaking in foreign language)";

std::vector<whisper_token> annotation_tokens(whisper_context* ctx) {
  std::vector<whisper_token> tokens(64);
  const int n = whisper_tokenize(ctx, std::string(kForeignAnnotation).c_str(), tokens.data(),
                                 static_cast<int>(tokens.size()));
  tokens.resize(static_cast<std::size_t>(std::max(n, 0)));
  tokens.push_back(whisper_token_eot(ctx));
  return tokens;
}

// The log probability of `next` among the text tokens and the end of the
// text: the tokens a decoder without timestamps may write.
double text_log_probability(const float* logits, whisper_token eot, whisper_token next) {
  float top = -std::numeric_limits<float>::infinity();
  for (whisper_token i = 0; i <= eot; ++i) top = std::max(top, logits[i]);
  double sum = 0;
  for (whisper_token i = 0; i <= eot; ++i)
    if (std::isfinite(logits[i])) sum += std::exp(static_cast<double>(logits[i] - top));
  return static_cast<double>(logits[next] - top) - std::log(sum);
}

// The foreign-speech score (see kForeignSpeechThreshold) of the window the
// state has just heard: the decoder is fed the annotation's line without
// timestamps, token by token, over that window's encoding, so the check
// costs a few decoder steps and no encoder pass of its own. None when the
// recognition is stopped or the library fails.
std::optional<double> foreign_speech_score(const Model& model, whisper_state* state, const Options& options) {
  whisper_context* ctx = model.ctx;
  const auto forced = annotation_tokens(ctx);
  const whisper_token eot = whisper_token_eot(ctx);
  const int n_vocab = whisper_n_vocab(ctx);
  const int threads = std::max(options.threads_per_worker, 1);
  std::vector<whisper_token> feed{whisper_token_sot(ctx), whisper_token_not(ctx)};
  int n_past = 0;
  double score = 0;
  for (const whisper_token next : forced) {
    if (aborted(options.abort)) return std::nullopt;
    if (whisper_decode_with_state(ctx, state, feed.data(), static_cast<int>(feed.size()), n_past, threads) != 0)
      return std::nullopt;
    // The library keeps the logits of the last token fed, at its place in the batch.
    const float* logits = whisper_get_logits_from_state(state) + (feed.size() - 1) * static_cast<std::size_t>(n_vocab);
    score += text_log_probability(logits, eot, next);
    n_past += static_cast<int>(feed.size());
    feed = {next};
  }
  return score;
}

error::Result<PieceResult> recognise_piece(const Model& model, whisper_state* state, std::span<const float> samples,
                                           const Piece& piece, std::vector<std::size_t> check_at,
                                           const Options& options, Progress& progress) {
  if (aborted(options.abort)) return error::fail(failure("transcription failed", "aborted"));
  Call call;
  call.model = &model;
  call.state = state;
  call.options = &options;
  call.progress = &progress;
  call.length = piece.end - piece.start;
  call.check_at = std::move(check_at);
  const auto params = decoding_params(model, options, call);
  // The library's own count: a multilingual model's language detection encodes too.
  const int passes_before = whisper_n_encode_from_state(state);
  last_library_error.clear();
  const int status = whisper_full_with_state(model.ctx, state, params, samples.data() + piece.start,
                                             static_cast<int>(piece.end - piece.start));
  if (aborted(options.abort)) return error::fail(failure("transcription failed", "aborted"));
  if (status != 0)
    return error::fail(failure("transcription failed", library_error(fmt::format("whisper_full returned {}", status))));
  call.window_heard_up_to(call.length);
  if (aborted(options.abort)) return error::fail(failure("transcription failed", "aborted"));
  call.done();
  // Times count from the start of the whole audio, in 10 ms units.
  auto out = read_piece(model, state, static_cast<std::int64_t>(piece.start / 160),
                        static_cast<std::int64_t>((piece.end + 159) / 160));
  if (!out) return out;
  out->windows = call.windows;
  out->encoder_passes = static_cast<std::size_t>(whisper_n_encode_from_state(state) - passes_before);
  out->foreign_scores = std::move(call.foreign_scores);
  return out;
}

// `count` places spread over the pieces' audio taken end to end, each in the
// middle of its share, as samples into the piece it falls in.
std::vector<std::vector<std::size_t>> places_to_check(std::span<const Piece> pieces, std::size_t count) {
  std::vector<std::vector<std::size_t>> places(pieces.size());
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.end - piece.start;
  for (std::size_t i = 0; i < count && total > 0; ++i) {
    std::size_t at = (2 * i + 1) * total / (2 * count);
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      const std::size_t length = pieces[p].end - pieces[p].start;
      if (at < length) {
        places[p].push_back(at);
        break;
      }
      at -= length;
    }
  }
  return places;
}

// Foreign in most of the windows that were checked.
bool heard_as_foreign(const std::vector<PieceResult>& pieces) {
  std::size_t checked = 0, foreign = 0;
  for (const auto& piece : pieces) {
    for (const double score : piece.foreign_scores) {
      ++checked;
      if (score > kForeignSpeechThreshold) ++foreign;
    }
  }
  return checked > 0 && 2 * foreign > checked;
}

}  // namespace

bool has_gpu() {
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    const auto type = ggml_backend_dev_type(ggml_backend_dev_get(i));
    if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) return true;
  }
  return false;
}

error::Result<std::shared_ptr<const Model>> load(const models::SpeechModel& model, bool use_gpu,
                                                 const std::function<bool()>& abort) {
  route_library_log();
  last_library_error.clear();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = use_gpu;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = true;
  params.dtw_aheads_preset =
      model.kind == models::Kind::LargeV3Turbo ? WHISPER_AHEADS_LARGE_V3_TURBO : WHISPER_AHEADS_TINY_EN;
  params.dtw_n_top = -1;
  params.dtw_mem_size = kDtwMemory;
  ModelFile file{std::ifstream(model.path, std::ios::binary), &abort};
  if (!file.in) return error::fail(failure("failed to load model", model.path.string()));
  auto loader = cancellable_loader(file);
  whisper_context* ctx = whisper_init_with_params_no_state(&loader, params);
  if (!ctx && aborted(abort)) return error::fail(failure("failed to load model", "aborted"));
  if (!ctx) return error::fail(failure("failed to load model", library_error(model.path.string())));
  auto loaded = std::make_shared<Model>();
  loaded->ctx = ctx;
  loaded->multilingual = whisper_is_multilingual(ctx) != 0;
  return std::shared_ptr<const Model>(std::move(loaded));
}

error::Result<Result> recognise(const Model& model, std::span<const float> samples, std::span<const Piece> pieces,
                                const Options& options) {
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.end - piece.start;
  Progress progress(options, total);
  // A worker that starts after a cancel makes no state: the cancel is heard
  // before the next piece anyway.
  auto open = [&]() -> error::Result<State> {
    if (aborted(options.abort)) return error::fail(failure("transcription failed", "aborted"));
    last_library_error.clear();
    State state(whisper_init_state(model.ctx));
    if (!state) return error::fail(failure("failed to create state", library_error("out of memory")));
    return state;
  };
  const auto places = places_to_check(pieces, model.multilingual ? 0 : options.language_checks);
  auto run = [&](State& state, std::size_t index) -> error::Result<PieceResult> {
    return recognise_piece(model, state.get(), samples, pieces[index], places[index], options, progress);
  };
  BROLVEK_TRY(heard, config::parallel::run_piece_workers<PieceResult>(pieces.size(), options.workers, open, run,
                                                                       error::transcribe("a recognition worker failed")));
  Result out;
  out.not_english = heard_as_foreign(*heard);
  out.pieces = pieces.size();
  for (auto& piece : *heard) {
    out.windows += piece.windows;
    out.encoder_passes += piece.encoder_passes;
    out.language_checks += piece.foreign_scores.size();
    if (out.language.empty() && !piece.segments.empty() && piece.lang_id >= 0) {
      const char* name = whisper_lang_str_full(piece.lang_id);
      if (name) out.language = name;
    }
    for (auto& segment : piece.segments) out.segments.push_back(std::move(segment));
  }
  return out;
}

}  // namespace pipeline::transcribe::recogniser
