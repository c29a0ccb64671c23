/*
 * Pure helpers for the worker-count sweeps: they make repeatable input, limit the counts to try
 * and choose one from the measured throughputs.
 */
#include "pipeline/calibrate/sweep.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pipeline::calibrate {

std::vector<std::uint8_t> synthetic_bytes(std::size_t length, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(length);
  std::uint32_t state = seed;
  for (auto& byte : bytes) {
    // Seed 0 gives state 1013904223, whose top eight bits are 60; 60 % 33 is 27, so the first byte
    // is 139.
    state = state * 1664525u + 1013904223u;  // wraps modulo 2^32
    byte = static_cast<std::uint8_t>((state >> 24) % 33 + 112);
  }
  return bytes;
}

std::vector<std::uint64_t> worker_candidates(std::span<const std::uint64_t> candidates, std::uint64_t limit) {
  const std::uint64_t effective = std::max<std::uint64_t>(limit, 1);
  std::vector<std::uint64_t> kept;
  for (auto c : candidates)
    if (c <= effective) kept.push_back(c);
  if (kept.empty()) kept.push_back(1);
  return kept;
}

// With tolerance 0.12 and throughputs 5, 9 and 10 for 1, 2 and 4 workers, the threshold is 8.8 and
// 2 is chosen. The order of the measurements does not matter, and an empty list gives none.
std::optional<std::uint64_t> pick_worker_count(std::span<const Measurement> measured, double tolerance) {
  double best = -std::numeric_limits<double>::infinity();
  for (const auto& [workers, throughput] : measured)
    if (!std::isnan(throughput)) best = std::max(best, throughput);
  if (!std::isfinite(best) || best <= 0.0) return std::nullopt;
  const double threshold = (1.0 - tolerance) * best;
  std::optional<std::uint64_t> chosen;
  for (const auto& [workers, throughput] : measured) {
    if (!(throughput >= threshold)) continue;  // NaN never qualifies
    if (!chosen || workers < *chosen) chosen = workers;
  }
  return chosen;
}

}  // namespace pipeline::calibrate
