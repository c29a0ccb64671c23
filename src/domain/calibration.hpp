#pragma once
// The device calibration record: which device, encoder and worker or slot
// counts suit this machine per calibrated stage, the measurements behind
// them, and the error of a run that did not finish. Stored whole as compact
// JSON in the application settings.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/ort.hpp"
#include "error/error.hpp"

namespace domain::calibration {

inline constexpr std::uint32_t kSchemaVersion = 3;

// The device an inference stage runs on, as the inference layer names it.
using InferenceProvider = config::ort::InferenceProvider;

struct InferenceCalibration {
  InferenceProvider provider = InferenceProvider::Cpu;
  std::optional<std::uint64_t> workers;
  bool operator==(const InferenceCalibration&) const = default;
};

struct RenderCalibration {
  std::string encoder;
  std::uint64_t workers = 0;
  std::optional<std::uint64_t> ceiling;
  bool operator==(const RenderCalibration&) const = default;
};

struct SlotCalibration {
  std::string model;
  std::uint64_t slots = 0;
  std::optional<std::uint64_t> ceiling;
  bool operator==(const SlotCalibration&) const = default;
};

struct Sample {
  std::string stage;
  std::string backend;
  std::uint64_t workers = 0;
  double throughput = 0;
  bool operator==(const Sample&) const = default;
};

// The run that wrote the record has not finished.
struct Interrupted {
  bool operator==(const Interrupted&) const = default;
};
// A run that failed: its user message, or a plain text from older records.
using CalibrationError = std::variant<Interrupted, error::StoredRepr>;

struct Calibration {
  std::uint32_t schema_version = kSchemaVersion;
  std::string fingerprint;
  std::string measured_at;
  std::optional<InferenceCalibration> faces;
  std::optional<InferenceCalibration> asd;
  std::optional<RenderCalibration> render;
  std::optional<SlotCalibration> detect;
  std::optional<SlotCalibration> edit;
  std::vector<Sample> samples;
  std::optional<CalibrationError> error;
  std::uint32_t attempts = 0;
  bool operator==(const Calibration&) const = default;
};

// Compact JSON, every key present in declaration order, absent values null.
error::Result<std::string> to_json(const Calibration& record);
// The whole text must be one record (trailing white space allowed); the
// error is the reader's message.
std::expected<Calibration, std::string> from_json(std::string_view text);

}  // namespace domain::calibration
