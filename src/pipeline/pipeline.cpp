#include "pipeline/pipeline.hpp"

#include <fmt/chrono.h>
#include <fmt/core.h>

#include <chrono>
#include <ctime>

namespace pipeline {

std::string stage_label(std::string_view id) {
  for (const auto& stage : STAGES) {
    if (stage.id == id) return std::string(stage.label);
  }
  for (const auto& stage : TRANSCRIBE_STAGES) {
    if (stage.id == id) return std::string(stage.label);
  }
  return std::string(id);
}

std::string timestamp_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03}", local, millis);
}

}  // namespace pipeline
