/*
 * Runs the speaker-embedding network through onnxruntime. load_embedder opens the session and
 * builds the filter tables once; embed then takes each span from samples to frames, to one flat
 * tensor, to the network's first output, which normalise brings to unit length. Failures of the
 * runtime come back as diarize errors.
 */
#include "pipeline/diarize/camplus.hpp"

#include <cmath>

namespace pipeline::diarize::camplus {

namespace {

error::AppError runtime_error(const error::AppError& e) { return error::diarize("onnxruntime: " + e.text); }

}  // namespace

// {3, 4} has the sum 25 and becomes {0.6, 0.8}. The negated test also catches a NaN sum, and a
// zero vector is never divided by 0.
void normalise(std::vector<float>& values) {
  float sum = 0.0f;
  for (float v : values) sum += v * v;
  if (!(sum > 0.0f)) return;
  const float length = std::sqrt(sum);
  for (float& v : values) v /= length;
}

error::Result<CamPlusEmbedder> load_embedder(const std::filesystem::path& model) {
  auto opened = config::ort::open_session(model, 1u, config::ort::GpuMode::CpuOnly, {});
  if (!opened) return error::fail(runtime_error(opened.error()));
  auto& session = opened->session;
  if (session.inputs.empty()) return error::fail(error::diarize("CAM++ model has no input"));
  if (session.outputs.empty()) return error::fail(error::diarize("CAM++ model has no output"));
  // Braced initialisers run left to right, so both names are copied before the session is moved
  // away; the session has to stay after them.
  return CamPlusEmbedder{session.inputs.front().name, session.outputs.front().name, fbank::build_tables(),
                         std::move(session)};
}

error::Result<std::vector<float>> embed(CamPlusEmbedder& embedder, std::span<const float> samples) {
  const auto frames = fbank::compute(embedder.tables, samples);
  if (frames.empty()) return std::vector<float>{};
  std::vector<float> flat;
  flat.reserve(frames.size() * fbank::kFilters);
  // Frame after frame in one row is the order the shape [1, T, 80] expects; 98 frames make 7840
  // values.
  for (const auto& frame : frames) flat.insert(flat.end(), frame.begin(), frame.end());
  auto tensor = platform::inference::float_tensor(
      {1, static_cast<std::int64_t>(frames.size()), static_cast<std::int64_t>(fbank::kFilters)}, std::move(flat));
  if (!tensor) return error::fail(runtime_error(tensor.error()));
  const platform::inference::NamedTensor inputs[] = {{embedder.input_name, std::move(*tensor)}};
  const std::string wanted[] = {embedder.output_name};
  auto outputs = platform::inference::run(embedder.session, inputs, wanted);
  if (!outputs) return error::fail(runtime_error(outputs.error()));
  if (outputs->empty()) return error::fail(error::diarize("onnxruntime: no output named " + embedder.output_name));
  auto values = platform::inference::float_values(outputs->front());
  if (!values) return error::fail(runtime_error(values.error()));
  std::vector<float> embedding(values->begin(), values->end());
  normalise(embedding);
  return embedding;
}

}  // namespace pipeline::diarize::camplus
