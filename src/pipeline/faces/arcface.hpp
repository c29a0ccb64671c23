#pragma once
// The face embedder: an aligned face fed to the ArcFace model, its output
// scaled to unit length, so two pictures of one person give close vectors.
// Also the GPU-or-CPU choice shared by every face model of the analysis.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/ort.hpp"
#include "error/error.hpp"
#include "pipeline/faces/frame.hpp"
#include "pipeline/faces/model.hpp"

namespace pipeline::faces {

// BROLVEK_FACES_DISABLE_GPU: CPU only; BROLVEK_FACES_FORCE_COREML: the GPU
// was chosen; otherwise the calibrated device, else try the GPU with a
// fallback to the CPU.
config::ort::GpuMode session_provider();

}  // namespace pipeline::faces

namespace pipeline::faces::arcface {

struct ArcFaceEmbedder {
  std::string input_name;
  std::string output_name;
  config::ort::Session session;
};

error::Result<ArcFaceEmbedder> load_embedder(const std::filesystem::path& model, std::optional<unsigned> threads);

// The unit-length embedding of the face (unscaled when its length is ~0).
error::Result<std::vector<float>> embed(ArcFaceEmbedder& embedder, std::span<const std::uint8_t> frame,
                                        std::uint32_t side, const FaceBox& box,
                                        const std::optional<Landmarks>& landmarks, float aspect);
error::Result<std::vector<float>> embed(ArcFaceEmbedder& embedder, const FrameView& frame, const FaceBox& box,
                                        const std::optional<Landmarks>& landmarks, float aspect);

// Scales the vector to unit length when its length is above 1e-8.
void normalise(std::vector<float>& v);

}  // namespace pipeline::faces::arcface
