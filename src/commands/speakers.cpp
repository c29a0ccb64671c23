#include "commands/speakers.hpp"

#include "json/record.hpp"
#include "pipeline/active_speaker/timeline.hpp"

namespace commands::speakers {

namespace {

lib::Reply get_speaker_timeline(const lib::Call& call) {
  auto id = lib::required(call, "videoId", lib::args::text);
  if (!id) return id.error();
  auto start = lib::required(call, "startMs", lib::args::i64);
  if (!start) return start.error();
  auto end = lib::required(call, "endMs", lib::args::i64);
  if (!end) return end.error();
  auto entries = pipeline::active_speaker::get_speaker_timeline(*id, *start, *end);
  if (!entries) return lib::reply_error(entries.error());
  auto text = json::record::write(*entries);
  if (!text) return lib::reply_error(text.error());
  return lib::reply_ok(nlohmann::ordered_json::parse(*text));
}

}  // namespace

void register_commands(lib::Registry& registry) {
  lib::register_command(registry, "get_speaker_timeline", lib::Arm::Sync,
                        [](lib::App&, const lib::Call& call) { return get_speaker_timeline(call); });
}

}  // namespace commands::speakers
