#pragma once
// The pieces the worker-count sweeps share: synthetic input bytes that are the
// same on every machine (no file read), the counts a sweep tries cut to the
// CPU budget, and the pick that prefers the smallest count coming close to
// the best throughput, so a stage never starts more parallel work than pays.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace pipeline::calibrate {

// (worker count, throughput), one per measured candidate.
using Measurement = std::pair<std::uint64_t, double>;

// `length` bytes from a 32-bit linear congruential generator started at
// `seed` (state × 1664525 + 1013904223, advanced before each byte): the top
// eight bits modulo 33, plus 112, so every byte lies in 112..144.
std::vector<std::uint8_t> synthetic_bytes(std::size_t length, std::uint32_t seed);

// The candidates not above `limit` (0 counts as 1), in their order; [1] when
// none is left.
std::vector<std::uint64_t> worker_candidates(std::span<const std::uint64_t> candidates, std::uint64_t limit);

// The smallest count whose throughput reaches (1 − tolerance) × the best;
// none without a finite positive best. NaN throughputs never count.
std::optional<std::uint64_t> pick_worker_count(std::span<const Measurement> measured, double tolerance);

}  // namespace pipeline::calibrate
