/*
 * Builds the string that identifies the build and the machine, and turns a calibration record into
 * a list of stage reports. The faces and asd sections go through one converter, detect and edit
 * through another, while render is converted in place because its limit is of the encoder kind. No
 * state is kept between calls.
 */
#include "pipeline/calibrate_report.hpp"

#include <fmt/format.h>

#include <thread>

namespace pipeline::calibrate {

namespace {

// The face-detection input size of the faces stage's default options.
constexpr int kFaceInputSize = 960;

StageReport inference_report(std::string stage, const domain::calibration::InferenceCalibration& section) {
  // These sections carry no ceiling, so the limit stays empty.
  return {std::move(stage), std::string(config::ort::provider_name(section.provider)), section.workers, std::nullopt};
}

StageReport slot_report(std::string stage, const domain::calibration::SlotCalibration& section) {
  std::optional<Ceiling> limit;
  // An absent ceiling stays nullopt, which keeps "no limit met" distinct from a limit of 0.
  if (section.ceiling) limit = Ceiling{CeilingKind::Memory, *section.ceiling};
  return {std::move(stage), "llm", section.slots, limit};
}

}  // namespace

std::uint64_t logical_cores() { return std::thread::hardware_concurrency(); }

std::string calibration_fingerprint() {
  const bool full_precision_cache = config::ort::env_flag("BROLVEK_LLM_DISABLE_KV_QUANT");
  // With 8 cores and the flag off, the middle part reads "8c|960px|kvq8"; a change in any field
  // gives a different fingerprint.
  return fmt::format("v{}|m{}|{}|{}|{}|{}c|{}px|{}|{}|{}|{}", domain::calibration::kSchemaVersion, 1, "release", "linux", "x86_64",
                     logical_cores(), kFaceInputSize, full_precision_cache ? "kvf16" : "kvq8", "YuNet-2023mar-dynamic",
                     "ArcFace-w600k_mbf", "LR-ASD");
}

std::vector<StageReport> stage_reports(const domain::calibration::Calibration& record) {
  std::vector<StageReport> reports;
  if (record.faces) reports.push_back(inference_report("faces", *record.faces));
  if (record.asd) reports.push_back(inference_report("asd", *record.asd));
  if (record.render) {
    std::optional<Ceiling> limit;
    if (record.render->ceiling) limit = Ceiling{CeilingKind::Encoder, *record.render->ceiling};
    reports.push_back({"render", record.render->encoder, record.render->workers, limit});
  }
  if (record.detect) reports.push_back(slot_report("detect", *record.detect));
  if (record.edit) reports.push_back(slot_report("edit", *record.edit));
  return reports;
}

}  // namespace pipeline::calibrate
