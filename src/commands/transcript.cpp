#include "commands/transcript.hpp"

#include <fmt/format.h>

#include "commands/args.hpp"
#include "store/transcript.hpp"

namespace commands::transcript {

namespace {

using config::artifacts::ArtifactKind;

// The members every reader of the artifact relies on.
std::optional<std::string> shape_problem(const nlohmann::ordered_json& value, ArtifactKind kind) {
  if (!value.is_object()) return "expected an object";
  if (kind == ArtifactKind::Transcript) {
    if (!value.contains("segments") || !value["segments"].is_array()) return "missing field `segments`";
  } else if (kind == ArtifactKind::PeaksSummary) {
    if (!value.contains("duration_ms") || !value["duration_ms"].is_number_integer()) return "missing field `duration_ms`";
  }
  return std::nullopt;
}

}  // namespace

error::Result<std::optional<nlohmann::ordered_json>> read_video_artifact(std::string_view video_id, ArtifactKind kind) {
  // An id that is not one plain name names no artifact.
  if (!config::artifacts::is_valid_id(video_id)) return std::nullopt;
  const auto path = config::artifacts::video_artifact_path(video_id, kind);
  auto value = config::artifacts::read_json(path);
  if (!value || !*value) return value;
  if (auto problem = shape_problem(**value, kind)) {
    return error::fail(error::json(fmt::format("{}: {}", path.string(), *problem)));
  }
  return value;
}

namespace {

using lib::Arm;
using lib::Call;
using lib::Reply;

Reply list_transcripts(db::Db& db, const Call& call) {
  auto page = args::page(call);
  if (!page) return page.error();
  auto query = lib::optional(call, "query", lib::args::text);
  if (!query) return query.error();
  return lib::reply_from(store::transcript::list_page(db, page->limit, page->offset, *query), args::as_rows);
}

Reply count_transcripts(db::Db& db, const Call& call) {
  auto query = lib::optional(call, "query", lib::args::text);
  if (!query) return query.error();
  return lib::reply_from(store::transcript::count(db, *query), args::as_value);
}

Reply artifact_reply(const Call& call, ArtifactKind kind) {
  auto id = lib::required(call, "videoId", lib::args::text);
  if (!id) return id.error();
  return lib::reply_from(read_video_artifact(*id, kind), args::as_optional_value);
}

}  // namespace

void register_commands(lib::Registry& registry) {
  lib::register_command(registry, "list_transcripts", Arm::Sync, args::with_db(list_transcripts));
  lib::register_command(registry, "count_transcripts", Arm::Sync, args::with_db(count_transcripts));
  lib::register_command(registry, "get_transcript", Arm::Sync,
                        [](lib::App&, const Call& call) { return artifact_reply(call, ArtifactKind::Transcript); });
  lib::register_command(registry, "get_peaks", Arm::Sync,
                        [](lib::App&, const Call& call) { return artifact_reply(call, ArtifactKind::PeaksSummary); });
}

}  // namespace commands::transcript
