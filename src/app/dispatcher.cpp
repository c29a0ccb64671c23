/*
 * Runs interface commands on worker pools and turns their outcomes into JSON replies. A call is
 * looked up by name, queued on the pool of its arm, and its body runs inside a guard that converts
 * exceptions into error replies. A body may leave follow-up work in its reply, and then the result
 * of that work is what gets sent. The second half decodes argument values, returning either the
 * value or a message that the argument helpers wrap into a refusal.
 */
#include "app/dispatcher.hpp"

#include <cmath>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "config/operation.hpp"
#include "error/try.hpp"
#include "json/record.hpp"


namespace app {

namespace {

// Writes JSON on one line and leaves non-ASCII text unescaped. Invalid UTF-8 is replaced instead
// of making the dump throw, so a bad byte in a file name cannot cost the caller its reply.
std::string compact(const auto& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class F>
Reply guarded(const Call& call, F run) {
  // A body that throws (a third-party library escaping its module) still
  // answers the page instead of leaving it waiting.
  try {
    return run();
  } catch (const std::exception& e) {
    return reply_error(error::internal(call.command + " failed: " + e.what()));
  } catch (...) {
    return reply_error(error::internal(call.command + " failed"));
  }
}

// The body's reply, or the work it handed off answered from the blocking pool
// (at once, on this thread, when the pool no longer takes work).
void answer(App& app, const Call& call, Reply reply, const std::shared_ptr<Responder>& respond) {
  // Without follow-up work the reply is final and goes out on the current thread.
  if (!reply.then) return (*respond)(std::move(reply));
  // From here the first reply's own result is dropped. Only what the follow-up returns is sent,
  // and a further follow-up set on that second reply is not run.
  auto then = std::move(reply.then);
  // Holds its own copies of the call and the work, because it can run after this function has
  // returned.
  auto finish = [call, then, respond] {
    const config::operation::OutsideOperation outside;
    (*respond)(guarded(call, then));
  };
  // The closure is passed without being moved, so it can still be called here when the pool
  // refuses it. Either way the responder gets its answer.
  if (!runtime::post(app.runtime.blocking, finish)) finish();
}

}  // namespace

// Registering a name again replaces the earlier command completely. The type writer is left null
// here, so it has to be set after this call.
void register_command(Registry& registry, std::string name, Arm arm, Body body, std::size_t body_limit) {
  registry.commands.insert_or_assign(std::move(name), Command{arm, std::move(body), body_limit});
}

// The map is keyed by std::string, so the view is copied into one for the lookup.
std::size_t body_limit(const Registry& registry, std::string_view command) {
  const auto it = registry.commands.find(std::string(command));
  return it == registry.commands.end() ? kFieldsBody : it->second.body_limit;
}

bool invoke_handler(App& app, const Registry& registry, Call call, Responder respond) {
  const auto it = registry.commands.find(call.command);
  // Returns before the responder is touched, which leaves the caller free to answer an unknown
  // name itself.
  if (it == registry.commands.end()) return false;
  auto& pool = it->second.arm == Arm::Sync ? app.runtime.commands : app.runtime.tasks;
  // Shared because two paths may need it: the queued task, or the refusal below when queuing
  // fails.
  auto shared_respond = std::make_shared<Responder>(std::move(respond));
  // The body is copied into the task, so the registry entry is not needed once this returns. The
  // application is held by reference and must outlive the queued work.
  const bool queued = runtime::post(pool, [&app, body = it->second.body, call = std::move(call), shared_respond] {
    // A command runs beside the operation in the slot; cancelling that must not stop it.
    const config::operation::OutsideOperation outside;
    answer(app, call, guarded(call, [&] { return body(app, call); }), shared_respond);
  });
  // The task will not run, so the refusal is sent from the calling thread. The result is still
  // true, since the name was known and the call has been answered.
  if (!queued) (*shared_respond)(reply_refused("the application is shutting down"));
  return true;
}

nlohmann::ordered_json error_response(const error::AppError& e) { return error::to_ipc_error(e); }

Reply reply_ok(const nlohmann::ordered_json& result) { return Reply{true, compact(result)}; }
Reply reply_ok(const nlohmann::json& result) { return Reply{true, compact(result)}; }

// Translating the error can itself throw. The exception's text is then sent as a plain JSON
// string, so the caller gets a failure reply in either case.
Reply reply_error(const error::AppError& e) {
  try {
    return Reply{false, compact(error_response(e))};
  } catch (const std::exception& ex) {
    return reply_refused(ex.what());
  }
}

Reply reply_refused(std::string_view text) { return Reply{false, compact(nlohmann::json(std::string(text)))}; }

std::string unknown_command_text(std::string_view command) { return fmt::format("command {} not found", command); }

namespace args {

namespace {

// Keeps a whole float recognisable as a float: 5.0 prints as "5.0", where the default format would
// give "5". Fractions, values from 1e16 up, infinities and NaN use the default format.
std::string float_text(double value) {
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e16) return fmt::format("{:.1f}", value);
  return fmt::format("{}", value);
}

}  // namespace

// Scalars are shown with their value, but arrays and objects only by kind, which keeps messages
// short. Strings go through the JSON writer, so quotes and control characters inside them appear
// escaped.
std::string unexpected(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case nlohmann::json::value_t::string: return "string " + compact(value);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

namespace {

// Converts without wrapping or rounding: 4294967296 or -1 for u32 is reported as an invalid value.
// A float such as 5.0 is an invalid type even though it is whole.
template <class T>
Decoded<T> integer(const nlohmann::json& value, std::string_view name) {
  // Must be tested first, because is_number_integer is also true for unsigned values and reading
  // one above the signed range as int64 would change it.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v, name));
    }
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    // The upper bound is compared as unsigned so that it works for 64-bit types too. The test for
    // v > 0 keeps negatives out of that cast, where -5 would become a huge number and be refused
    // even for i64.
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v, name));
    }
    return static_cast<T>(v);
  }
  return std::unexpected(invalid_type(value, name));
}

}  // namespace

Decoded<std::string> text(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Decoded<bool> boolean(const nlohmann::json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Decoded<std::uint32_t> u32(const nlohmann::json& value) { return integer<std::uint32_t>(value, "u32"); }
Decoded<std::int64_t> i64(const nlohmann::json& value) { return integer<std::int64_t>(value, "i64"); }
Decoded<std::uint64_t> u64(const nlohmann::json& value) { return integer<std::uint64_t>(value, "u64"); }

// Integers are accepted as well and converted, so 3 becomes 3.0. Beyond 2^53 a double cannot hold
// every integer exactly.
Decoded<double> number(const nlohmann::json& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

// One item of another type fails the whole list, and the message describes that item without its
// position. An empty array gives an empty list.
Decoded<std::vector<std::string>> text_list(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    BROLVEK_TRY(t, text(item));
    out.push_back(std::move(*t));
  }
  return out;
}

// Takes a value of any kind, null included, and limits only how deeply it is nested. The check has
// to come before the return, which makes the copy.
Decoded<nlohmann::json> any(const nlohmann::json& value) {
  // Copying and writing out a value recurse once per level.
  if (!json::record::nesting_within(value)) return std::unexpected(std::string("recursion limit exceeded"));
  return value;
}

// Counts bytes, not characters, so an accented letter in UTF-8 uses two. A text of exactly the
// limit passes.
std::optional<std::string> too_long(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::nullopt;
  return fmt::format("invalid length {}, expected a string of at most {} bytes", text.size(), max_bytes);
}

// Returns a decoder that fits the argument helpers, with the limit stored inside it. A wrong type
// is reported before the length is looked at.
std::function<Decoded<std::string>(const nlohmann::json&)> text_up_to(std::size_t max_bytes) {
  return [max_bytes](const nlohmann::json& value) -> Decoded<std::string> {
    auto t = text(value);
    if (!t) return t;
    if (auto failure = too_long(*t, max_bytes)) return std::unexpected(std::move(*failure));
    return t;
  };
}

// The limit applies to each item separately; neither the number of items nor their total size is
// checked here.
std::function<Decoded<std::vector<std::string>>(const nlohmann::json&)> text_list_up_to(std::size_t max_bytes) {
  return [max_bytes](const nlohmann::json& value) -> Decoded<std::vector<std::string>> {
    auto list = text_list(value);
    if (!list) return list;
    for (const auto& item : *list) {
      if (auto failure = too_long(item, max_bytes)) return std::unexpected(std::move(*failure));
    }
    return list;
  };
}

// Takes the message from a decoder or from missing_key, so a missing "id" for "open" reads
// "invalid args `id` for command `open`: command open missing required key id".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

}  // namespace args

}  // namespace app
