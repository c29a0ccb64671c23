#include "commands/plan.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "config/artifacts.hpp"
#include "json/record.hpp"
#include "lib/runtime.hpp"
#include "lib/state.hpp"
#include "pipeline/plan/follow/commands.hpp"

namespace commands::plan {

namespace {

namespace follow = pipeline::plan::follow;
using lib::args::Decoded;
using Json = nlohmann::json;
using domain::time_range::TimeRange;

// Sizes and aspects: a finite number above zero.
Decoded<double> positive(const Json& value) {
  auto n = lib::args::number(value);
  if (!n) return n;
  if (!std::isfinite(*n) || *n <= 0) {
    return std::unexpected(fmt::format("invalid value: {}, expected a finite number above 0", lib::args::unexpected(value)));
  }
  return n;
}

// [width, height]: exactly two positive numbers.
Decoded<std::pair<double, double>> size_pair(const Json& value) {
  if (!value.is_array()) return std::unexpected(lib::args::invalid_type(value, "an array of two numbers"));
  if (value.size() != 2) {
    return std::unexpected(fmt::format("invalid length {}, expected an array of two numbers", value.size()));
  }
  auto w = positive(value[0]);
  if (!w) return std::unexpected(w.error());
  auto h = positive(value[1]);
  if (!h) return std::unexpected(h.error());
  return std::pair{*w, *h};
}

// A video id names a folder of artifacts: a plain name, no path pieces.
Decoded<std::string> video_id(const Json& value) {
  auto id = lib::args::text_up_to(lib::args::kMaxNameBytes)(value);
  if (!id) return id;
  if (!config::artifacts::is_valid_id(*id)) {
    return std::unexpected(fmt::format("invalid value: {}, expected a video id", lib::args::unexpected(value)));
  }
  return id;
}

// Any record form the record layer reads (object or array).
template <class T>
Decoded<T> any_form(const Json& value) {
  T out{};
  if (auto problem = json::record::read_value_into(value, out)) return std::unexpected(std::move(*problem));
  return out;
}

template <class T>
lib::Reply written(const error::Result<T>& result) {
  if (!result) return lib::reply_error(result.error());
  auto text = json::record::write(*result);
  if (!text) return lib::reply_error(text.error());
  return lib::Reply{true, std::move(*text)};
}

lib::Reply plan_follow(lib::App& app, const lib::Call& call) {
  auto id = lib::required(call, "videoId", video_id);
  if (!id) return id.error();
  auto range = lib::required(call, "range", any_form<TimeRange>);
  if (!range) return range.error();
  auto aspect = lib::required(call, "aspectPx", positive);
  if (!aspect) return aspect.error();
  auto dims = lib::required(call, "dims", size_pair);
  if (!dims) return dims.error();
  auto target = lib::required(call, "target", any_form<follow::FollowTarget>);
  if (!target) return target.error();
  auto result = lib::runtime::blocking(app.runtime, "follow", [&] {
    return follow::plan_follow(*id, *range, *aspect, dims->first, dims->second, *target);
  });
  return written(result);
}

Decoded<std::vector<pipeline::plan::FollowIntent>> intents(const Json& value) {
  auto texts = lib::args::text_list_up_to(lib::args::kMaxNameBytes)(value);
  if (!texts) return std::unexpected(texts.error());
  std::vector<pipeline::plan::FollowIntent> out;
  for (const auto& t : *texts) out.push_back(follow::parse_follow_intent(t));
  return out;
}

lib::Reply plan_preset_follows(lib::App& app, const lib::Call& call) {
  auto id = lib::required(call, "videoId", video_id);
  if (!id) return id.error();
  auto range = lib::required(call, "range", any_form<TimeRange>);
  if (!range) return range.error();
  auto frames = lib::required(call, "frames", any_form<std::vector<pipeline::plan::NormRect>>);
  if (!frames) return frames.error();
  auto kinds = lib::required(call, "intents", intents);
  if (!kinds) return kinds.error();
  auto out = lib::required(call, "out", size_pair);
  if (!out) return out.error();
  auto dims = lib::required(call, "dims", size_pair);
  if (!dims) return dims.error();
  auto result = lib::runtime::blocking(app.runtime, "follow", [&] {
    return follow::plan_preset_follows(*id, *range, *frames, *kinds, out->first, out->second, dims->first,
                                       dims->second);
  });
  return written(result);
}

}  // namespace

void register_commands(lib::Registry& registry) {
  lib::register_command(registry, "plan_follow", lib::Arm::Async, plan_follow, lib::kListBody);
  lib::register_command(registry, "plan_preset_follows", lib::Arm::Async, plan_preset_follows, lib::kListBody);
}

}  // namespace commands::plan
