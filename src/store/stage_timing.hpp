#pragma once
// The wall-clock time of each stage of a job, one row per job and stage.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "db/db.hpp"
#include "error/error.hpp"

namespace store::stage_timing {

using error::Result;

// The outcomes a stage is recorded with ("completed", "failed", "skipped").
namespace outcome {
inline constexpr std::string_view COMPLETED = "completed";
inline constexpr std::string_view FAILED = "failed";
inline constexpr std::string_view SKIPPED = "skipped";
}  // namespace outcome

struct StageTiming {
  std::string stage;
  std::string label;  // looked up from the stage id when read
  std::string status;
  std::int64_t duration_ms = 0;
  std::string started_at;
  std::string ended_at;
};
constexpr auto describe_json(const StageTiming*) {
  using namespace json::record;
  return record<StageTiming>("StageTiming", field("stage", &StageTiming::stage), field("label", &StageTiming::label),
                             field("status", &StageTiming::status), field("duration_ms", &StageTiming::duration_ms),
                             field("started_at", &StageTiming::started_at), field("ended_at", &StageTiming::ended_at));
}

nlohmann::ordered_json to_json(const StageTiming& timing);

// Records a stage's run. A "skipped" record never hides an earlier real run of
// the same stage; anything else replaces the earlier record.
Result<void> upsert(db::Db& db, std::string_view job_id, std::string_view stage, std::string_view status,
                    std::int64_t duration_ms, std::string_view started_at, std::string_view ended_at);
// In order of start time, then of first recording.
Result<std::vector<StageTiming>> list_for_job(db::Db& db, std::string_view job_id);

}  // namespace store::stage_timing
