#pragma once
// The face detector: the YuNet model run on one square RGB frame, its raw
// outputs decoded per feature stride into boxes, scores and five landmarks,
// implausible landmark sets dropped and duplicates suppressed. Every read of
// a model output is bounds-checked: a head whose outputs hold fewer values
// than its cells need decodes only the cells it has values for.
//
// A detector owns its inference session and is used by one thread at a time;
// parallel detection opens one detector per worker.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/ort.hpp"
#include "error/error.hpp"
#include "pipeline/faces/model.hpp"

namespace pipeline::faces::yunet {

struct StrideHead {
  std::string cls;
  std::string bbox;
  std::optional<std::string> obj;
  std::optional<std::string> kps;
  std::uint64_t stride = 0;
  bool operator==(const StrideHead&) const = default;
};

struct YunetDetector {
  std::string input_name;
  std::vector<StrideHead> heads;  // ascending stride, never empty
  FacesOptions options;
  config::ort::Session session;
};

error::Result<YunetDetector> load_detector(const std::filesystem::path& model, const FacesOptions& options,
                                           std::optional<unsigned> threads, config::ort::GpuMode provider);

// Faces error "frame is {} bytes, expected {} for {}x{} rgb24" unless the
// frame holds exactly side × side packed RGB pixels.
error::Result<void> check_frame(std::span<const std::uint8_t> frame, std::uint32_t side);

// The faces of one packed RGB frame of side × side pixels, strongest first.
error::Result<std::vector<FaceDetection>> detect(YunetDetector& detector, std::span<const std::uint8_t> frame,
                                                 std::uint32_t side);

// The first output name whose lower-cased form ends in the stride's number
// and contains one of the keys.
std::optional<std::string> find_head_output(const std::vector<std::string>& names,
                                            std::span<const std::string_view> keys, std::uint64_t stride);

// The heads that the output names give, strides 8, 16 and 32 in order.
std::vector<StrideHead> map_heads(const std::vector<std::string>& names);

// The raw values of one head for one frame.
struct HeadValues {
  std::span<const float> cls;
  std::optional<std::span<const float>> obj;
  std::span<const float> bbox;
  std::optional<std::span<const float>> kps;
};

// Decodes one head's cells into detections (before suppression).
void decode_head(const HeadValues& values, std::uint64_t stride, std::uint32_t side, const FacesOptions& options,
                 std::vector<FaceDetection>& out);

// False when the landmarks are implausible for the box.
bool landmarks_plausible(const FaceBox& box, const Landmarks& landmarks);

// Strongest first (stable); a detection overlapping a kept one by more than
// `threshold` (or by NaN) is dropped; at most `max_count` kept.
std::vector<FaceDetection> nms(std::vector<FaceDetection> detections, float threshold, std::uint64_t max_count);

}  // namespace pipeline::faces::yunet
