/*
 * Turns a face in a frame into a vector that can be compared with others. load_embedder opens the
 * model and records the names of its first input and output; embed then aligns the face, scales
 * the pixels, runs the session under those names and normalises the output. Errors from the
 * runtime are passed on as faces errors with an "onnxruntime: " prefix.
 */
#include "pipeline/faces/arcface.hpp"

#include <cmath>

#include "pipeline/calibrate/active.hpp"
#include "pipeline/faces/align.hpp"

namespace pipeline::faces {

config::ort::GpuMode session_provider() {
  return calibrate::stage_gpu_mode(calibrate::faces_calibration(), "BROLVEK_FACES_DISABLE_GPU",
                                   "BROLVEK_FACES_FORCE_COREML");
}

}  // namespace pipeline::faces

namespace pipeline::faces::arcface {

namespace {

error::AppError runtime_error(const error::AppError& e) { return error::faces("onnxruntime: " + e.text); }

}  // namespace

void normalise(std::vector<float>& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  const float n = std::sqrt(sum);
  // A vector of almost no length is left as it is, since dividing by it would give huge or
  // non-finite values. (3, 4) becomes (0.6, 0.8).
  if (n > 1e-8f)
    for (float& x : v) x /= n;
}

error::Result<ArcFaceEmbedder> load_embedder(const std::filesystem::path& model, std::optional<unsigned> threads) {
  // Fixes the model's dimension named "None" at 1, matching the single face per run that embed
  // sends.
  const config::ort::DimensionOverride overrides[] = {{"None", 1}};
  auto opened = config::ort::open_session(model, threads, session_provider(), overrides);
  if (!opened) return error::fail(runtime_error(opened.error()));
  auto& session = opened->session;
  if (session.inputs.empty()) return error::fail(error::faces("ArcFace model has no input"));
  if (session.outputs.empty()) return error::fail(error::faces("ArcFace model has no output"));
  // Braced initialisers run left to right, so both names are copied before the session is moved;
  // the move must stay last.
  return ArcFaceEmbedder{session.inputs.front().name, session.outputs.front().name, std::move(session)};
}

error::Result<std::vector<float>> embed(ArcFaceEmbedder& embedder, std::span<const std::uint8_t> frame,
                                        std::uint32_t side, const FaceBox& box,
                                        const std::optional<Landmarks>& landmarks, float aspect) {
  return embed(embedder, FrameView{frame, {side, side}}, box, landmarks, aspect);
}

error::Result<std::vector<float>> embed(ArcFaceEmbedder& embedder, const FrameView& frame, const FaceBox& box,
                                        const std::optional<Landmarks>& landmarks, float aspect) {
  auto aligned = align::align_face(frame, box, landmarks, aspect);
  // Brings 0..255 to -1..1: 0 becomes -1, 127.5 becomes 0 and 255 becomes 1.
  for (float& v : aligned) v = (v - 127.5f) / 127.5f;
  // The shape is one face, three planes, rows, columns, which is the order align_face writes, so
  // no reordering is needed.
  auto tensor = platform::inference::float_tensor({1, 3, align::kSide, align::kSide}, std::move(aligned));
  if (!tensor) return error::fail(runtime_error(tensor.error()));
  const platform::inference::NamedTensor inputs[] = {{embedder.input_name, std::move(*tensor)}};
  const std::string outputs_wanted[] = {embedder.output_name};
  auto outputs = platform::inference::run(embedder.session, inputs, outputs_wanted);
  if (!outputs) return error::fail(runtime_error(outputs.error()));
  if (outputs->empty()) return error::fail(error::faces("onnxruntime: no output named " + embedder.output_name));
  auto values = platform::inference::float_values(outputs->front());
  if (!values) return error::fail(runtime_error(values.error()));
  std::vector<float> embedding(values->begin(), values->end());
  normalise(embedding);
  return embedding;
}

}  // namespace pipeline::faces::arcface
