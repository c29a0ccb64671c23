#include "commands/faces.hpp"

#include "json/record.hpp"
#include "pipeline/faces/stage.hpp"

namespace commands::faces {

namespace {

lib::Reply get_faces_range(const lib::Call& call) {
  auto id = lib::required(call, "videoId", lib::args::text);
  if (!id) return id.error();
  auto start = lib::required(call, "startMs", lib::args::i64);
  if (!start) return start.error();
  auto end = lib::required(call, "endMs", lib::args::i64);
  if (!end) return end.error();
  auto paths = pipeline::faces::get_faces_range(*id, *start, *end);
  if (!paths) return lib::reply_error(paths.error());
  auto text = json::record::write(*paths);
  if (!text) return lib::reply_error(text.error());
  return lib::reply_ok(nlohmann::ordered_json::parse(*text));
}

}  // namespace

void register_commands(lib::Registry& registry) {
  lib::register_command(registry, "get_faces_range", lib::Arm::Sync,
                        [](lib::App&, const lib::Call& call) { return get_faces_range(call); });
}

}  // namespace commands::faces
