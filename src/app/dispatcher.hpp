#pragma once
// The command dispatcher: commands by exact name, each with a synchronous arm
// (run one at a time on the command thread) or an asynchronous arm (run as a
// task); arguments decoded by key before the body runs; one reply per call.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "app/state.hpp"

namespace json::typescript {
struct Emitter;
}

namespace app {

enum class Arm { Sync, Async };

struct Call {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
};

// One reply: `body` is JSON text, the result when `ok`, else the error value
// (an ErrorPayload object for a failed body, a JSON string for a call that
// failed before its body ran).
struct Reply {
  bool ok = true;
  std::string body = "null";
  // Set by a synchronous body that hands slow file work off the command
  // thread once its store changes are made: the call's reply is what this
  // returns, run on the blocking pool, so other commands are not held up.
  std::function<Reply()> then = {};
};

// What a typed synchronous body returns to hand its remaining file work off
// (Reply::then); the call answers null, or the work's error, when it ends.
struct HandOff {
  std::function<error::Result<void>()> work;
};
constexpr std::string_view typescript_name(const HandOff*) { return "null"; }

using Responder = std::function<void(Reply)>;
using Body = std::function<Reply(App&, const Call&)>;

// The largest arguments a command takes, as JSON text; the server refuses a
// longer body before reading it.
inline constexpr std::size_t kFieldsBody = 1024 * 1024;         // a few fields
inline constexpr std::size_t kListBody = 4 * 1024 * 1024;       // long lists: edits, per-frame framing
inline constexpr std::size_t kDocumentBody = 16 * 1024 * 1024;  // documents: a clip's draft, its plan

// Names a typed command's argument and result types in TypeScript.
using WriteTypes = void (*)(json::typescript::Emitter&, std::string& args, std::string& result);

struct Command {
  Arm arm = Arm::Sync;
  Body body;
  std::size_t body_limit = kFieldsBody;
  WriteTypes types = nullptr;  // set by register_typed; a command read by hand has none
};

struct Registry {
  std::unordered_map<std::string, Command> commands;
};

void register_command(Registry& registry, std::string name, Arm arm, Body body,
                      std::size_t body_limit = kFieldsBody);

// The body limit of the command named `command`; kFieldsBody for a name the
// registry does not hold.
std::size_t body_limit(const Registry& registry, std::string_view command);

// Finds the command by exact name and answers the call through `respond` on
// the command's arm. False when the name is unknown: nothing runs and
// `respond` is not called.
bool invoke_handler(App& app, const Registry& registry, Call call, Responder respond);

// The error value of a failed body: the translated ErrorPayload.
nlohmann::ordered_json error_response(const error::AppError& e);

// Reply builders.
Reply reply_ok(const nlohmann::ordered_json& result);
Reply reply_ok(const nlohmann::json& result);
Reply reply_error(const error::AppError& e);
// A call refused before its body ran: the framework's text as a JSON string.
Reply reply_refused(std::string_view text);

// Turns an error::Result into a reply, converting the value with `to_json`.
template <class T, class ToJson>
Reply reply_from(const error::Result<T>& result, ToJson to_json) {
  if (!result) return reply_error(result.error());
  return reply_ok(to_json(*result));
}
inline Reply reply_from(const error::Result<void>& result) {
  if (!result) return reply_error(result.error());
  return Reply{};
}

std::string unknown_command_text(std::string_view command);

// Decoders of argument values; the error is the decoder's message in the
// reader's words ("invalid type: integer `5`, expected a string").
namespace args {

template <class T>
using Decoded = std::expected<T, std::string>;

// "integer `5`", "string \"x\"", "null", "map", ...: what a value was.
std::string unexpected(const nlohmann::json& value);
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

Decoded<std::string> text(const nlohmann::json& value);
Decoded<bool> boolean(const nlohmann::json& value);
Decoded<std::uint32_t> u32(const nlohmann::json& value);
Decoded<std::int64_t> i64(const nlohmann::json& value);
Decoded<std::uint64_t> u64(const nlohmann::json& value);
Decoded<double> number(const nlohmann::json& value);
Decoded<std::vector<std::string>> text_list(const nlohmann::json& value);
Decoded<nlohmann::json> any(const nlohmann::json& value);

// Longest texts the commands take: far above any real value, low enough that
// no call stores megabytes of text.
inline constexpr std::size_t kMaxKeyBytes = 512;               // a cloud API key
inline constexpr std::size_t kMaxNameBytes = 1024;             // names, kinds, words, tags
inline constexpr std::size_t kMaxLongTextBytes = 256 * 1024;   // prompt texts, descriptions

// "invalid length 9, expected a string of at most 8 bytes" when `text` is longer.
std::optional<std::string> too_long(std::string_view text, std::size_t max_bytes);
// Decoders of a string, and of a list of strings, each at most `max_bytes` long.
std::function<Decoded<std::string>(const nlohmann::json&)> text_up_to(std::size_t max_bytes);
std::function<Decoded<std::vector<std::string>>(const nlohmann::json&)> text_list_up_to(std::size_t max_bytes);

// "invalid args `{key}` for command `{command}`: {message}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);
// "command {command} missing required key {key}"
std::string missing_key(std::string_view command, std::string_view key);

}  // namespace args

// A required argument: missing, null or undecodable ends the call with the framework's text.
template <class Decode>
auto required(const Call& call, std::string_view key, Decode decode)
    -> std::expected<typename std::invoke_result_t<Decode, const nlohmann::json&>::value_type, Reply> {
  const auto it = call.args.find(key);
  if (it == call.args.end()) {
    return std::unexpected(reply_refused(args::invalid_args(key, call.command, args::missing_key(call.command, key))));
  }
  auto value = decode(*it);
  if (!value) return std::unexpected(reply_refused(args::invalid_args(key, call.command, value.error())));
  return std::move(*value);
}

// An optional argument: a missing key and null both give nothing.
template <class Decode>
auto optional(const Call& call, std::string_view key, Decode decode)
    -> std::expected<std::optional<typename std::invoke_result_t<Decode, const nlohmann::json&>::value_type>, Reply> {
  const auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::nullopt;
  auto value = decode(*it);
  if (!value) return std::unexpected(reply_refused(args::invalid_args(key, call.command, value.error())));
  return std::optional(std::move(*value));
}

}  // namespace app
