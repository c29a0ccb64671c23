/*
 * Keeps one calibration record for the whole process and hands out copies of its sections. At
 * start-up restore_stored loads the stored record, checks it with is_usable, logs it and installs
 * it through set_active_calibration. The section getters all go through read_section, which shares
 * the lock with other readers, while an install takes it alone.
 */
#include "pipeline/calibrate/active.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "pipeline/calibrate_report.hpp"
#include "store/app_setting.hpp"

namespace pipeline::calibrate {

namespace {

// The lock guards the record, which is none until the first install.
struct ActiveCopy {
  std::shared_mutex lock;
  std::optional<domain::calibration::Calibration> record;
};

// Built on first use, which the language makes thread-safe, so callers need not care about
// start-up order.
ActiveCopy& active() {
  static ActiveCopy copy;
  return copy;
}

// The section is copied out before the lock is released, so a later install cannot change what the
// caller holds. A missing record and a missing section look the same to the caller.
template <class Section>
std::optional<Section> read_section(std::optional<Section> domain::calibration::Calibration::*member) {
  auto& copy = active();
  std::shared_lock read(copy.lock);
  if (!copy.record) return std::nullopt;
  return (*copy.record).*member;
}

void say(const std::function<void(std::string_view)>& print, const std::string& line) {
  if (print) {
    print(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

void set_active_calibration(domain::calibration::Calibration record) {
  auto& copy = active();
  // Must stay outside the block below, or the old record would be destroyed with the lock still
  // held.
  std::optional<domain::calibration::Calibration> previous;
  {
    std::unique_lock write(copy.lock);
    previous = std::exchange(copy.record, std::move(record));
  }
  // The old record is dropped outside the lock.
}

std::optional<domain::calibration::InferenceCalibration> faces_calibration() { return read_section(&domain::calibration::Calibration::faces); }
std::optional<domain::calibration::InferenceCalibration> asd_calibration() { return read_section(&domain::calibration::Calibration::asd); }
std::optional<domain::calibration::RenderCalibration> render_calibration() { return read_section(&domain::calibration::Calibration::render); }
std::optional<domain::calibration::SlotCalibration> detect_calibration() { return read_section(&domain::calibration::Calibration::detect); }
std::optional<domain::calibration::SlotCalibration> edit_calibration() { return read_section(&domain::calibration::Calibration::edit); }

config::ort::GpuMode stage_gpu_mode(const std::optional<domain::calibration::InferenceCalibration>& section,
                                    std::string_view disable_switch, std::string_view force_switch) {
  // Tested first, so the disable switch wins when both are set.
  if (config::ort::env_flag(disable_switch)) return config::ort::GpuMode::CpuOnly;
  if (config::ort::env_flag(force_switch)) return config::ort::GpuMode::Chosen;
  if (!section) return config::ort::GpuMode::Try;
  return section->provider == domain::calibration::InferenceProvider::Cpu ? config::ort::GpuMode::CpuOnly : config::ort::GpuMode::Chosen;
}

bool is_usable(const domain::calibration::Calibration& record) {
  return record.schema_version == domain::calibration::kSchemaVersion && record.fingerprint == calibration_fingerprint();
}

void restore_stored(db::Db& db, const std::function<void(std::string_view)>& print) {
  auto stored = store::app_setting::device_calibration(db);
  if (!stored) {
    say(print, fmt::format("calibration: could not read the stored record: {}", error::display(stored.error())));
    return;
  }
  // Having no stored record is normal and logs nothing.
  if (!*stored) return;
  if (!is_usable(**stored)) {
    say(print, "calibration: stored record is for a different machine or build \u2014 ignoring");
    return;
  }
  for (const auto& report : stage_reports(**stored)) {
    const std::string workers = report.workers ? std::to_string(*report.workers) : std::string("auto");
    say(print, fmt::format("calibration: restored \u2014 {} on {} ({} workers)", report.stage, report.backend, workers));
  }
  // Comes last because the move empties the record that the reports above are made from.
  set_active_calibration(std::move(**stored));
}

}  // namespace pipeline::calibrate
