/*
 * Decodes and checks the arguments of the two follow-planning commands, runs the planning on the
 * runtime's blocking pool and writes the answer as JSON text. Small decoders turn one JSON value
 * into a typed value or a message saying what was expected. Each handler takes its arguments in a
 * fixed order and returns the first refusal, so planning starts only once they have all decoded.
 * Both handlers end in the same writer, which turns a failed plan into an error reply.
 */
#include "commands/plan.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "config/artifacts.hpp"
#include "error/try.hpp"
#include "json/record.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"
#include "pipeline/plan/follow/commands.hpp"

namespace commands::plan {

namespace {

namespace follow = pipeline::plan::follow;
using app::args::Decoded;
using Json = nlohmann::json;
using domain::time_range::TimeRange;

// Sizes and aspects: a finite number above zero.
Decoded<double> positive(const Json& value) {
  auto n = app::args::number(value);
  if (!n) return n;
  // The finite test has to be there as well: NaN <= 0 is false, so NaN would pass the range test
  // alone. 0 and -2 are refused, 0.5 passes.
  if (!std::isfinite(*n) || *n <= 0) {
    return std::unexpected(fmt::format("invalid value: {}, expected a finite number above 0", app::args::unexpected(value)));
  }
  return n;
}

// [width, height]: exactly two positive numbers.
Decoded<std::pair<double, double>> size_pair(const Json& value) {
  if (!value.is_array()) return std::unexpected(app::args::invalid_type(value, "an array of two numbers"));
  // Checked before the elements are read, so value[0] and value[1] exist below; [1080] is refused
  // with "invalid length 1".
  if (value.size() != 2) {
    return std::unexpected(fmt::format("invalid length {}, expected an array of two numbers", value.size()));
  }
  BROLVEK_TRY(w, positive(value[0]));
  BROLVEK_TRY(h, positive(value[1]));
  return std::pair{*w, *h};
}

// A video id names a folder of artifacts: a plain name, no path pieces.
Decoded<std::string> video_id(const Json& value) {
  // The length limit comes first, so the id rule only sees text within kMaxNameBytes.
  auto id = app::args::text_up_to(app::args::kMaxNameBytes)(value);
  if (!id) return id;
  if (!config::artifacts::is_valid_id(*id)) {
    return std::unexpected(fmt::format("invalid value: {}, expected a video id", app::args::unexpected(value)));
  }
  return id;
}

// Any record form the record layer reads (object or array).
template <class T>
Decoded<T> any_form(const Json& value) {
  T out{};
  // A returned problem means the read failed; its text becomes the refusal and the partly filled
  // value is dropped.
  if (auto problem = json::record::read_value_into(value, out)) return std::unexpected(std::move(*problem));
  return out;
}

// A failed result and a result that cannot be written as JSON both become error replies.
template <class T>
app::Reply written(const error::Result<T>& result) {
  if (!result) return app::reply_error(result.error());
  auto text = json::record::write(*result);
  if (!text) return app::reply_error(text.error());
  return app::Reply{true, std::move(*text)};
}

app::Reply plan_follow(app::App& app, const app::Call& call) {
  auto id = app::required(call, "videoId", video_id);
  if (!id) return id.error();
  auto range = app::required(call, "range", any_form<TimeRange>);
  if (!range) return range.error();
  auto aspect = app::required(call, "aspectPx", positive);
  if (!aspect) return aspect.error();
  auto dims = app::required(call, "dims", size_pair);
  if (!dims) return dims.error();
  auto target = app::required(call, "target", any_form<follow::FollowTarget>);
  if (!target) return target.error();
  // The lambda borrows the decoded arguments by reference; the call hands back the finished
  // result, so they outlive their use.
  auto result = app::runtime::blocking(app.runtime, "follow", [&] {
    return follow::plan_follow(*id, *range, *aspect, dims->first, dims->second, *target);
  });
  return written(result);
}

// Gives one intent per text, in the order sent and with duplicates kept.
Decoded<std::vector<pipeline::plan::FollowIntent>> intents(const Json& value) {
  BROLVEK_TRY(texts, app::args::text_list_up_to(app::args::kMaxNameBytes)(value));
  std::vector<pipeline::plan::FollowIntent> out;
  for (const auto& t : *texts) out.push_back(follow::parse_follow_intent(t));
  return out;
}

app::Reply plan_preset_follows(app::App& app, const app::Call& call) {
  auto id = app::required(call, "videoId", video_id);
  if (!id) return id.error();
  auto range = app::required(call, "range", any_form<TimeRange>);
  if (!range) return range.error();
  auto frames = app::required(call, "frames", any_form<std::vector<domain::plan::NormRect>>);
  if (!frames) return frames.error();
  auto kinds = app::required(call, "intents", intents);
  if (!kinds) return kinds.error();
  auto out = app::required(call, "out", size_pair);
  if (!out) return out.error();
  auto dims = app::required(call, "dims", size_pair);
  if (!dims) return dims.error();
  // Both pairs are unpacked as width, then height: an "out" of [1080, 1920] passes 1080 before
  // 1920.
  auto result = app::runtime::blocking(app.runtime, "follow", [&] {
    return follow::plan_preset_follows(*id, *range, *frames, *kinds, out->first, out->second, dims->first,
                                       dims->second);
  });
  return written(result);
}

}  // namespace

// The handlers decode their own arguments and return finished replies, so they are registered
// untyped. Both wait for blocking work, hence the Async arm.
void register_commands(app::Registry& registry) {
  app::register_command(registry, "plan_follow", app::Arm::Async, plan_follow, app::kListBody);
  app::register_command(registry, "plan_preset_follows", app::Arm::Async, plan_preset_follows, app::kListBody);
}

}  // namespace commands::plan
