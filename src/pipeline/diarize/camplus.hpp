#pragma once
// The speaker-embedding model: a CAM++ speaker-verification network that
// reads the span's log-mel frames ([1, T, 80]) and answers one vector, handed
// back at unit length so that cosine similarity is a dot product.
//
// Inputs and outputs are addressed by the names the session reports (the
// first of each), never by fixed names. One embedder per worker thread: its
// session runs on the CPU with one intra-op thread, so parallelism comes from
// the workers, not from inside the model.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/ort.hpp"
#include "error/error.hpp"
#include "pipeline/diarize/fbank.hpp"

namespace pipeline::diarize::camplus {

inline constexpr std::string_view kModelFile = "campplus_sv_zh_en_16k.onnx";
// Names the model in diarize.json's "model" field.
inline constexpr std::string_view kModelId = "CAM++-sv_zh_en_16k";

struct CamPlusEmbedder {
  std::string input_name;
  std::string output_name;
  fbank::FbankTables tables;
  config::ort::Session session;
};

// Diarize errors: "onnxruntime: {}", "CAM++ model has no input", "CAM++ model has no output".
error::Result<CamPlusEmbedder> load_embedder(const std::filesystem::path& model);

// Empty when the span is too short for one frame (the model is not run).
error::Result<std::vector<float>> embed(CamPlusEmbedder& embedder, std::span<const float> samples);

// Divides by the Euclidean length (a single-precision sum of squares in
// order) when that sum is above 0; leaves the vector as it is otherwise.
void normalise(std::vector<float>& values);

}  // namespace pipeline::diarize::camplus
