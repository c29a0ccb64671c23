// The built-in speech models that setup converts: whisper.cpp's loader takes
// the English model only when every tensor has the name, shape and type it
// expects, and the model then hears a recorded LibriVox sentence word for
// word; its 8-bit blocks are ggml's own quantisation of the 16-bit file; the
// voice-activity model finds where that sentence's speech lies; a
// recognition starts no threads beyond the workers it is given, and its
// word-timing pass scores no tokens over the vocabulary.
#include <dlfcn.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/assets.hpp"
#include "pipeline/transcribe/models.hpp"
#include "pipeline/transcribe/recogniser.hpp"
#include "pipeline/transcribe/vad.hpp"
#include "support/real_speech_fixture.hpp"
#include "support/temp_db.hpp"
#include "support/wav_fixture.hpp"

// Every thread this process starts is counted while `counting` is set
// (ggml's and libstdc++'s threads alike are started here).
std::atomic<bool> counting_threads{false};
std::atomic<int> threads_started{0};

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (counting_threads) ++threads_started;
  return real(thread, attr, start, arg);
}

// Every graph the speech library computes passes here (the test executable
// is linked with --wrap for it) while `counting_scores` is set: the most
// tokens one graph scored over the vocabulary, and how many graphs scored any.
constexpr std::int64_t kEnglishVocabulary = 51864;  // the built-in model's tokens
std::atomic<bool> counting_scores{false};
std::atomic<std::int64_t> most_tokens_scored{0};
std::atomic<int> graphs_scoring{0};

extern "C" ggml_status __real_ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, ggml_cgraph* graph);
extern "C" ggml_status __wrap_ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, ggml_cgraph* graph) {
  if (counting_scores) {
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
      const ggml_tensor* node = ggml_graph_node(graph, i);
      if (node->op != GGML_OP_MUL_MAT || node->ne[0] != kEnglishVocabulary) continue;
      ++graphs_scoring;
      if (node->ne[1] > most_tokens_scored) most_tokens_scored = node->ne[1];
    }
  }
  return __real_ggml_backend_sched_graph_compute(sched, graph);
}

namespace {

namespace models = pipeline::transcribe::models;
namespace recogniser = pipeline::transcribe::recogniser;
namespace vad = pipeline::transcribe::vad;

std::vector<float> librivox_sentence(const std::filesystem::path& dir) {
  const auto pcm = real_speech::read_16k(real_speech::kBookDir / "sense_and_sensibility_01_austen_64kb-0880.wav",
                                         dir / "sentence.wav");
  std::vector<float> out;
  for (auto s : pcm) out.push_back(s / 32768.0f);
  return out;
}

TEST(BuiltinSpeechModels, TheEnglishModelLoadsWholeAndHearsARecordedSentence) {
  test_support::TempDir dir;
  const auto samples = librivox_sentence(dir.path());
  const auto builtin = models::choose(dir.path() / "no-large-model.bin");
  ASSERT_EQ(builtin.kind, models::Kind::TinyEn);
  auto model = recogniser::load(builtin, false, {});
  ASSERT_TRUE(model) << model.error().text;
  const std::vector<recogniser::Piece> whole{{0, samples.size()}};
  auto heard = recogniser::recognise(**model, samples, whole, recogniser::Options{1, 2, {}, {}});
  ASSERT_TRUE(heard) << heard.error().text;
  std::string text;
  for (const auto& segment : heard->segments) text += segment.text;
  EXPECT_EQ(real_speech::word_recall("he was not an ill disposed young man", text), 1.0) << text;
  EXPECT_EQ(heard->language, "english");
}

// A whisper.cpp model file: its type field and its tensors' types, sizes and bytes.
struct ModelFile {
  std::int32_t file_type = -1;
  struct Tensor {
    ggml_type type = GGML_TYPE_F32;
    std::int64_t row = 0, rows = 0;
    std::string bytes;
  };
  std::map<std::string, Tensor> tensors;
};

ModelFile read_model_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  auto i32 = [&] {
    std::int32_t v = 0;
    in.read(reinterpret_cast<char*>(&v), sizeof v);
    return v;
  };
  ModelFile file;
  i32();  // magic
  for (int i = 0; i < 11; ++i) file.file_type = i32();  // the last of the hyperparameters
  const std::int32_t n_mel = i32(), n_fft = i32();
  in.ignore(static_cast<std::streamsize>(n_mel) * n_fft * 4);
  for (std::int32_t n = i32(); n > 0; --n) in.ignore(i32());
  for (;;) {
    const std::int32_t dims = i32(), name_length = i32(), type = i32();
    if (!in) break;
    ModelFile::Tensor tensor{static_cast<ggml_type>(type), 0, 1, {}};
    for (std::int32_t d = 0; d < dims; ++d) {
      const std::int32_t ne = i32();
      if (d == 0) tensor.row = ne;
      else tensor.rows *= ne;
    }
    std::string name(static_cast<std::size_t>(name_length), '\0');
    in.read(name.data(), name_length);
    tensor.bytes.resize(ggml_row_size(tensor.type, tensor.row) * static_cast<std::size_t>(tensor.rows));
    in.read(tensor.bytes.data(), static_cast<std::streamsize>(tensor.bytes.size()));
    file.tensors.emplace(std::move(name), std::move(tensor));
  }
  return file;
}

// Setup quantises in Python; the file must hold what ggml's own quantiser
// makes of the 16-bit file's weights, block for block, or the recogniser
// hears with weights no one measured.
TEST(BuiltinSpeechModels, TheEightBitModelIsGgmlsQuantisationOfTheSixteenBitOne) {
  const auto q8 = read_model_file(models::builtin_file(models::kBuiltinModelFile));
  const auto f16 = read_model_file(models::builtin_file(models::kFullPrecisionModelFile));
  EXPECT_EQ(q8.file_type, 2007) << "q8_0, quantisation version 2";
  EXPECT_EQ(f16.file_type, 1);
  ASSERT_EQ(q8.tensors.size(), f16.tensors.size());
  std::size_t quantised = 0;
  for (const auto& [name, tensor] : q8.tensors) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(f16.tensors.contains(name));
    const auto& source = f16.tensors.at(name);
    if (tensor.type != GGML_TYPE_Q8_0) {
      EXPECT_EQ(tensor.type, source.type);
      EXPECT_TRUE(tensor.bytes == source.bytes);
      continue;
    }
    ++quantised;
    ASSERT_EQ(source.type, GGML_TYPE_F16);
    const std::size_t count = static_cast<std::size_t>(source.row * source.rows);
    std::vector<float> values(count);
    ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(source.bytes.data()), values.data(),
                          static_cast<std::int64_t>(count));
    std::string expected(tensor.bytes.size(), '\0');
    ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), expected.data(), 0, source.rows, source.row, nullptr);
    EXPECT_TRUE(tensor.bytes == expected) << "blocks differ from ggml's";
  }
  // Every matrix but the two convolutions (whisper.cpp loads those as f16).
  EXPECT_EQ(quantised, 4 * 6 + 4 * 10 + 1);
}

// The 16-bit English model is the user's choice when it is in the models
// folder; the large model wins over both.
TEST(BuiltinSpeechModels, TheModelsFolderDecidesWhichModelHears) {
  test_support::TempDir dir;
  config::assets::set_root(dir.path() / "assets");
  const auto large = dir.path() / "assets" / "models" / models::kLargeModelFile;
  EXPECT_EQ(models::choose(large).name, models::kBuiltinModelName);
  EXPECT_EQ(models::choose(large).path, models::builtin_file(models::kBuiltinModelFile));
  const auto full_precision = dir.path() / "assets" / "models" / models::kFullPrecisionModelFile;
  std::filesystem::create_directories(full_precision.parent_path());
  std::filesystem::create_symlink(models::builtin_file(models::kFullPrecisionModelFile), full_precision);
  EXPECT_EQ(models::choose(large).name, models::kFullPrecisionModelName);
  EXPECT_EQ(models::choose(large).path, full_precision);
  EXPECT_EQ(models::builtin().name, models::kBuiltinModelName);
  test_support::write_file(large, "the user's model");
  EXPECT_EQ(models::choose(large).name, models::kLargeModelName);
}

// A cancel must not wait for a whole step of the model (seconds on a busy
// machine): the recogniser is asked whether to stop at each of its operations.
TEST(BuiltinSpeechModels, TheRecogniserAsksWhetherToStopWithinEachModelStep) {
  test_support::TempDir dir;
  const auto samples = librivox_sentence(dir.path());
  auto model = recogniser::load(models::choose(dir.path() / "no-large-model.bin"), false, {});
  ASSERT_TRUE(model) << model.error().text;
  std::atomic<std::size_t> asked{0};
  const std::vector<recogniser::Piece> whole{{0, samples.size()}};
  auto heard = recogniser::recognise(**model, samples, whole,
                                     recogniser::Options{1, 1, {}, [&] {
                                       ++asked;
                                       return false;
                                     }});
  ASSERT_TRUE(heard) << heard.error().text;
  std::size_t tokens = 0;
  for (const auto& segment : heard->segments) tokens += segment.tokens.size();
  // One encoding and a decoding step per token: asked only between steps, it
  // would be asked about as often as there are tokens.
  EXPECT_GT(asked.load(), 20 * (tokens + 2)) << tokens << " tokens";
}

// The LibriVox sentence heard by one worker of one thread, with `counting`
// set while it is heard.
error::Result<recogniser::Result> hear_sentence_counting(std::atomic<bool>& counting) {
  test_support::TempDir dir;
  const auto samples = librivox_sentence(dir.path());
  auto model = recogniser::load(models::choose(dir.path() / "no-large-model.bin"), false, {});
  if (!model) return error::fail(model.error());
  const std::vector<recogniser::Piece> whole{{0, samples.size()}};
  counting = true;
  auto heard = recogniser::recognise(**model, samples, whole, recogniser::Options{1, 1, {}, {}});
  counting = false;
  return heard;
}

std::size_t timed_tokens(const recogniser::Result& heard) {
  std::size_t timed = 0;
  for (const auto& segment : heard.segments)
    for (const auto& token : segment.tokens) timed += token.t_dtw >= 0 ? 1 : 0;
  return timed;
}

// One worker of one thread runs on that one thread: the word-timing pass
// after each window once started four of its own, which waited in turn at
// each of its steps (seven workers made 28 such threads on a machine the
// budget gave seven cores).
TEST(BuiltinSpeechModels, ARecognitionRunsOnTheThreadsItIsGiven) {
  threads_started = 0;
  auto heard = hear_sentence_counting(counting_threads);
  ASSERT_TRUE(heard) << heard.error().text;
  ASSERT_GE(heard->windows, 1u);
  EXPECT_GT(timed_tokens(*heard), 0u) << "no word was timed, so the timing pass did not run";
  EXPECT_EQ(threads_started.load(), 1) << "threads started beside the one worker";
}

// The word-timing pass after each window runs the decoder once more over all
// the window's tokens for the alignment heads' attention alone: it once also
// scored every one of those tokens over the whole vocabulary (51,864 rows per
// token, more than the rest of the decoder) and threw the scores away. The
// recognition's own steps score one token each.
TEST(BuiltinSpeechModels, TheWordTimingPassScoresNoTokens) {
  most_tokens_scored = 0;
  graphs_scoring = 0;
  auto heard = hear_sentence_counting(counting_scores);
  ASSERT_TRUE(heard) << heard.error().text;
  const std::size_t timed = timed_tokens(*heard);
  ASSERT_GT(timed, 5u) << "the timing pass did not run";
  EXPECT_GT(graphs_scoring.load(), static_cast<int>(timed)) << "the decoding steps were not seen";
  EXPECT_EQ(most_tokens_scored.load(), 1) << "a graph scored many tokens at once";
}

// A cancel during the load (seconds for a large model from a cold disk) ends
// it before the next tensor is read.
TEST(BuiltinSpeechModels, ACancelledLoadStopsBeforeTheNextTensor) {
  test_support::TempDir dir;
  int asked = 0;
  auto model = recogniser::load(models::choose(dir.path() / "no-large-model.bin"), false, [&] { return ++asked > 5; });
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error(), error::transcribe("failed to load model: aborted"));
  // Five tensors read, the sixth not, and the failure read as the cancel.
  EXPECT_EQ(asked, 7);
}

TEST(BuiltinSpeechModels, AFileThatIsNotAModelFailsToLoad) {
  test_support::TempDir dir;
  const auto junk = dir.path() / "ggml-large-v3-turbo-q5_0.bin";
  std::ofstream(junk) << "not a model";
  auto model = recogniser::load(models::choose(junk), false, {});
  ASSERT_FALSE(model);
  EXPECT_THAT(model.error().text, ::testing::StartsWith("failed to load model: "));
}

TEST(BuiltinSpeechModels, TheVoiceActivityModelFindsTheSentenceWhereverItLies) {
  test_support::TempDir dir;
  const auto sentence = librivox_sentence(dir.path());
  const double said_s = static_cast<double>(sentence.size()) / 16000.0;
  struct Case {
    const char* name;
    std::size_t silence_before;  // samples
  };
  // The audio is searched a block at a time, the blocks shared out among the
  // workers: a sentence across a block's end is one stretch, at its own time,
  // and the stretches do not depend on the worker count.
  const Case cases[] = {
      {"between two seconds of silence", 2 * 16000},
      {"across the end of the first block", vad::kVadBlockSamples - 16000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples(c.silence_before, 0.0f);
    samples.insert(samples.end(), sentence.begin(), sentence.end());
    samples.insert(samples.end(), 2 * 16000, 0.0f);
    auto spans = vad::speech_spans(models::builtin_file(models::kVadModelFile), samples, 1, {});
    ASSERT_TRUE(spans) << spans.error().text;
    EXPECT_EQ(vad::speech_spans(models::builtin_file(models::kVadModelFile), samples, 3, {}).value(), *spans);
    ASSERT_FALSE(spans->empty());
    const double begins_s = static_cast<double>(c.silence_before) / 16000.0;
    EXPECT_NEAR(spans->front().start / 16000.0, begins_s, 0.35);
    EXPECT_NEAR(spans->back().end / 16000.0, begins_s + said_s, 0.5);
    for (const auto& span : *spans) EXPECT_NE(span.end, vad::kVadBlockSamples) << "cut where a block ends";
  }
}

// A block is a minute of audio, a quarter of a second's search: the search
// is asked whether to stop before each of its 32 ms chunks, not only
// between blocks.
TEST(BuiltinSpeechModels, TheVoiceActivitySearchStopsWithinABlockWhenAborted) {
  const std::vector<float> silence(vad::kVadBlockSamples, 0.0f);
  int asked = 0;
  auto spans = vad::speech_spans(models::builtin_file(models::kVadModelFile), silence, 1, [&] { return ++asked > 10; });
  ASSERT_FALSE(spans);
  EXPECT_EQ(spans.error(), error::transcribe("transcription failed: aborted"));
  // Once before the block, nine chunks searched, the tenth stopped, and the failure read as the cancel.
  EXPECT_EQ(asked, 12);
}

}  // namespace
