/*
 * Opens the LR-ASD model and scores face crops against sound. asd_session looks up the tensor
 * names once and keeps them in the AsdSession beside the runtime session; asd_scores then binds
 * its two tensors by those names. Input sizes are checked before the model runs and the score
 * count after it. Runtime failures pass through ort_error, so they reach the caller as
 * active-speaker errors.
 */
#include "pipeline/active_speaker/asd.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

#include "error/try.hpp"
#include "pipeline/calibrate/active.hpp"

namespace pipeline::active_speaker::asd {

namespace {

// tolower is undefined for negative values other than EOF, so each char goes through unsigned char
// first.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

error::AppError ort_error(const error::AppError& runtime) { return error::active_speaker("onnxruntime: " + runtime.text); }

config::ort::GpuMode device_choice() {
  return calibrate::stage_gpu_mode(calibrate::asd_calibration(), "BROLVEK_ASD_DISABLE_GPU", "BROLVEK_ASD_FORCE_COREML");
}

// Only the model's names are lowered, so the word must be lower-case itself. The name is returned
// as the model spells it, since the runtime matches names exactly.
error::Result<std::string> find_input(const std::vector<platform::onnx_model::TensorInfo>& inputs,
                                      std::string_view word) {
  for (const auto& input : inputs)
    if (lower(input.name).find(word) != std::string::npos) return input.name;
  return error::fail(error::active_speaker(fmt::format("LR-ASD model has no '{}' input", word)));
}

error::Result<AsdSession> asd_session(const std::filesystem::path& model, unsigned threads, config::ort::GpuMode mode) {
  auto opened = config::ort::open_session(model, threads, mode, {});
  if (!opened) return error::fail(ort_error(opened.error()));
  auto& session = opened->session;
  BROLVEK_TRY(audio, find_input(session.inputs, "audio"));
  BROLVEK_TRY(video, find_input(session.inputs, "video"));
  if (session.outputs.empty()) return error::fail(error::active_speaker("LR-ASD model has no output"));
  // The first output is the fallback; a name such as Speaking_Scores replaces it, and the first
  // such match wins.
  std::string output = session.outputs.front().name;
  for (const auto& o : session.outputs)
    if (lower(o.name).find("speak") != std::string::npos) {
      output = o.name;
      break;
    }
  // The three names are copies, so moving the session out of opened leaves them valid.
  return AsdSession{std::move(*audio), std::move(*video), std::move(output), std::move(session)};
}

error::Result<AsdSession> stage_session(const std::filesystem::path& model, unsigned threads) {
  return asd_session(model, threads, device_choice());
}

error::Result<std::vector<float>> asd_scores(AsdSession& session, std::span<const std::vector<std::uint8_t>> crops,
                                             std::span<const float> audio_rows) {
  if (crops.empty()) return std::vector<float>{};
  // Only whole rows are checked here; supplying four rows per crop is up to the caller.
  if (audio_rows.size() % kMfccWidth != 0)
    return error::fail(error::active_speaker(
        fmt::format("MFCC buffer of {} floats is not a multiple of {}", audio_rows.size(), kMfccWidth)));
  // One flat block in crop order: crop 2 starts at 2 × 12544 = 25088. The size check in the loop
  // comes before the copy, so no crop can run past its slot.
  std::vector<float> video(crops.size() * kCropBytes, 0.0f);
  for (std::size_t k = 0; k < crops.size(); ++k) {
    if (crops[k].size() != kCropBytes)
      return error::fail(
          error::active_speaker(fmt::format("crop {} is {} bytes, expected {}", k, crops[k].size(), kCropBytes)));
    // Grey values go in as 0 to 255, without scaling.
    std::transform(crops[k].begin(), crops[k].end(), video.begin() + static_cast<std::ptrdiff_t>(k * kCropBytes),
                   [](std::uint8_t v) { return static_cast<float>(v); });
  }
  const auto frames = static_cast<std::int64_t>(crops.size());
  const auto side = static_cast<std::int64_t>(kCropSide);
  auto video_tensor = platform::inference::float_tensor({1, frames, side, side}, std::move(video));
  if (!video_tensor) return error::fail(ort_error(video_tensor.error()));
  // 25 crops with 1300 floats of sound give a video shape of {1, 25, 112, 112} and an audio shape
  // of {1, 100, 13}.
  auto audio_tensor = platform::inference::float_tensor(
      {1, static_cast<std::int64_t>(audio_rows.size() / kMfccWidth), static_cast<std::int64_t>(kMfccWidth)},
      std::vector<float>(audio_rows.begin(), audio_rows.end()));
  if (!audio_tensor) return error::fail(ort_error(audio_tensor.error()));
  const platform::inference::NamedTensor inputs[] = {{session.audio_input_name, std::move(*audio_tensor)},
                                                     {session.video_input_name, std::move(*video_tensor)}};
  const std::string wanted[] = {session.output_name};
  auto outputs = platform::inference::run(session.session, inputs, wanted);
  if (!outputs) return error::fail(ort_error(outputs.error()));
  if (outputs->empty()) return error::fail(error::active_speaker("onnxruntime: no output named " + session.output_name));
  auto values = platform::inference::float_values(outputs->front());
  if (!values) return error::fail(ort_error(values.error()));
  // Score k belongs to crop k, so a different count is an error rather than a partial result.
  if (values->size() != crops.size())
    return error::fail(error::active_speaker(
        fmt::format("LR-ASD returned {} scores for {} frames", values->size(), crops.size())));
  return std::vector<float>(values->begin(), values->end());
}

}  // namespace pipeline::active_speaker::asd
