/*
 * Chooses a speech model by which files exist, going from the user's large model down to the
 * built-in one, and reports processor features that are absent. Nothing is opened here, so a file
 * that exists but is damaged is still chosen.
 */
#include "pipeline/transcribe/models.hpp"

#include <system_error>

#include "config/assets.hpp"

#ifndef BROLVEK_SPEECH_DIR
#error "BROLVEK_SPEECH_DIR names the folder of the speech models (cmake/whisper.cmake)"
#endif

namespace pipeline::transcribe::models {

namespace fs = std::filesystem;

namespace {

// The error_code form makes a path that cannot be examined count as absent instead of throwing.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

fs::path builtin_file(std::string_view file) {
  if (auto root = config::assets::root_if_set()) {
    const auto installed = config::assets::model_path(file);
    if (is_file(installed)) return installed;
  }
  // Returned without a check, so a missing file shows only when the caller tries to load it.
  return fs::path(BROLVEK_SPEECH_DIR) / file;
}

SpeechModel builtin() { return SpeechModel{Kind::TinyEn, builtin_file(kBuiltinModelFile), kBuiltinModelName, true}; }

SpeechModel choose(const fs::path& large_model_path) {
  if (is_file(large_model_path)) return SpeechModel{Kind::LargeV3Turbo, large_model_path, kLargeModelName, false};
  if (config::assets::root_if_set()) {
    const auto full_precision = config::assets::model_path(kFullPrecisionModelFile);
    if (is_file(full_precision)) return SpeechModel{Kind::TinyEn, full_precision, kFullPrecisionModelName, true};
  }
  return builtin();
}

std::string missing_cpu_features() {
#if defined(__x86_64__) || defined(__i386__)
  std::string missing;
  // Joins the absent names in the order asked: a processor with AVX and F16C only gives "AVX2,
  // FMA".
  auto need = [&](bool present, std::string_view name) {
    if (present) return;
    if (!missing.empty()) missing += ", ";
    missing += name;
  };
  __builtin_cpu_init();
  need(__builtin_cpu_supports("avx"), "AVX");
  need(__builtin_cpu_supports("avx2"), "AVX2");
  need(__builtin_cpu_supports("fma"), "FMA");
  need(__builtin_cpu_supports("f16c"), "F16C");
  return missing;
#else
  // Other architectures are not examined, and the empty text reads as nothing missing.
  return {};
#endif
}

}  // namespace pipeline::transcribe::models
