#pragma once
// Views of a calibration record: the fingerprint of this machine and build
// that a stored record must match, and one report per calibrated stage (its
// backend, its worker or slot count, and the hardware limit the run met).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "domain/calibration.hpp"

namespace pipeline::calibrate {

enum class CeilingKind : std::uint8_t { Encoder, Memory };

struct Ceiling {
  CeilingKind kind = CeilingKind::Encoder;
  std::uint64_t max = 0;
  bool operator==(const Ceiling&) const = default;
};

struct StageReport {
  std::string stage;    // "faces", "asd", "render", "detect", "edit"
  std::string backend;  // "gpu"/"cpu", the encoder, or "llm"
  std::optional<std::uint64_t> workers;
  std::optional<Ceiling> limit;
  bool operator==(const StageReport&) const = default;
};

constexpr auto describe_json(const CeilingKind*) {
  using namespace json::record;
  return enumeration<CeilingKind>("CeilingKind", name(CeilingKind::Encoder, "encoder"), name(CeilingKind::Memory, "memory"));
}
constexpr auto describe_json(const Ceiling*) {
  using namespace json::record;
  return record<Ceiling>("Ceiling", field("kind", &Ceiling::kind), field("max", &Ceiling::max));
}
constexpr auto describe_json(const StageReport*) {
  using namespace json::record;
  return record<StageReport>("StageReport", field("stage", &StageReport::stage), field("backend", &StageReport::backend),
                             field("workers", &StageReport::workers), field("limit", &StageReport::limit));
}

// The logical processors the system reports; 0 when it reports none.
std::uint64_t logical_cores();

// "v3|m1|release|linux|x86_64|{cores}c|960px|{kvq8 or kvf16}|YuNet-2023mar-dynamic|ArcFace-w600k_mbf|LR-ASD",
// computed afresh at every call.
std::string calibration_fingerprint();

// One report per section the record has, in the order faces, asd, render, detect, edit.
std::vector<StageReport> stage_reports(const domain::calibration::Calibration& record);

}  // namespace pipeline::calibrate
