#pragma once
// The speech models a transcription runs on. The user's large multilingual
// model wins when its file is in the assets' models folder; otherwise the
// built-in English model (Whisper tiny.en converted at setup, its matrices in
// ggml's 8-bit blocks) runs, or its 16-bit file when the user put that in the
// models folder; and
// pocketsphinx's US English model stands in when neither can be loaded or
// this processor lacks the instructions whisper.cpp was built for.
//
// The built-in files are looked for in the models folder first (where an
// installed application carries them), then in the folder setup wrote them
// into. Every transcript names the model that made it.
#include <filesystem>
#include <string>
#include <string_view>

namespace pipeline::transcribe::models {

inline constexpr std::string_view kLargeModelFile = "ggml-large-v3-turbo-q5_0.bin";
inline constexpr std::string_view kBuiltinModelFile = "ggml-tiny.en-q8_0.bin";
inline constexpr std::string_view kFullPrecisionModelFile = "ggml-tiny.en.bin";
inline constexpr std::string_view kVadModelFile = "ggml-silero-vad.bin";

inline constexpr std::string_view kLargeModelName = "whisper-large-v3-turbo-q5_0";
inline constexpr std::string_view kBuiltinModelName = "whisper-tiny.en-q8_0";
inline constexpr std::string_view kFullPrecisionModelName = "whisper-tiny.en";
inline constexpr std::string_view kFallbackModelName = "pocketsphinx-en-us";

enum class Kind { LargeV3Turbo, TinyEn };

struct SpeechModel {
  Kind kind = Kind::TinyEn;
  std::filesystem::path path;
  std::string_view name;  // what transcript.json records
  bool english_only = true;
};

// The large model at `large_model_path` when that file exists, else the
// 16-bit English model when it is in the models folder, else the built-in one.
SpeechModel choose(const std::filesystem::path& large_model_path);

// The built-in English model, whatever else is in the models folder.
SpeechModel builtin();

// The built-in files: the models folder's copy when there is one, else setup's.
std::filesystem::path builtin_file(std::string_view file);

// The processor runs the recogniser's instructions (AVX, AVX2, FMA, F16C on
// x86-64); when not, the reason to log.
std::string missing_cpu_features();

}  // namespace pipeline::transcribe::models
