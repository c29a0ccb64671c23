#pragma once
// Commands whose arguments are a described record and whose result is a
// typed value: the arguments are read key by key through the record's
// description, the answer is written from the result's type, and the registry
// entry names both, so the interface's generated types follow the command.
//
//   struct ClipIdArgs { std::string clip_id; };   // described as {"clipId"}
//   app::register_typed<ClipIdArgs>(registry, "get_clip", Arm::Sync,
//       [](App& app, const Call& call, const ClipIdArgs& args) -> error::Result<Clip> { ... });
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "json/typescript.hpp"
#include "app/dispatcher.hpp"

namespace app {

// The arguments of a command that takes none.
struct NoArgs {};
constexpr auto describe_json(const NoArgs*) { return json::record::record<NoArgs>("NoArgs"); }

// A described record whose argument may also be the array of its members in
// order, as its command took it before it was typed.
template <class T>
inline constexpr bool kTakesArrayForm = false;

// One argument value read as a T, in the record reader's words. A described
// record takes the object form only (unless it takes the array form too): an
// array of its members is refused like any other wrong type.
template <class T>
args::Decoded<T> decode_arg(const nlohmann::json& value) {
  if constexpr (json::record::Described<T> && !kTakesArrayForm<T>) {
    if (value.is_array()) {
      return std::unexpected(args::invalid_type(value, "struct " + std::string(json::record::Describe<T>::get().name)));
    }
  }
  T out{};
  if (auto problem = json::record::read_value_into(value, out)) return std::unexpected(std::move(*problem));
  return out;
}

// A text argument of at most Max bytes.
template <std::size_t Max>
struct BoundedText {
  std::string text;
};
template <std::size_t Max>
constexpr std::string_view typescript_name(const BoundedText<Max>*) { return "string"; }

using Name = BoundedText<args::kMaxNameBytes>;
using LongText = BoundedText<args::kMaxLongTextBytes>;

namespace typed {

// Reads one member as `required` and `optional` read a key: a missing key (or
// null, for an optional member) keeps the record's default unless the member
// is required.
template <class Args, class M>
bool read_member(const Call& call, const M& m, Args& out, std::optional<Reply>& refused) {
  using T = typename M::Type;
  const auto it = call.args.find(m.key);
  const bool absent = it == call.args.end() || (json::record::is_optional<T>::value && it->is_null());
  if (absent) {
    if (m.presence != json::record::Presence::Required || json::record::is_optional<T>::value) return true;
    refused = reply_refused(args::invalid_args(m.key, call.command, args::missing_key(call.command, m.key)));
    return false;
  }
  if (m.convert) {
    out.*(m.ptr) = m.convert(*it);
    return true;
  }
  // A present optional is read as its value, as `optional` reads it.
  using Value = typename std::conditional_t<json::record::is_optional<T>::value, T, std::optional<T>>::value_type;
  auto value = decode_arg<Value>(*it);
  if (!value) {
    refused = reply_refused(args::invalid_args(m.key, call.command, value.error()));
    return false;
  }
  out.*(m.ptr) = std::move(*value);
  return true;
}

template <class T>
concept HandForm = requires(const T& v) { to_json(v); };

// A list of records with a JSON form of their own, or one such record or none.
template <class T> struct HandList : std::false_type {};
template <HandForm T> struct HandList<std::vector<T>> : std::true_type {};
template <class T> struct HandOptional : std::false_type {};
template <HandForm T> struct HandOptional<std::optional<T>> : std::true_type {};

// The answer's JSON: a record with a JSON form of its own (and a list of
// them, or none) through that form, anything else through the record layer.
template <class R>
Reply answer_value(const R& value) {
  if constexpr (std::is_same_v<R, HandOff>) {
    return Reply{true, "null", [work = value.work]() -> Reply {
                   auto done = work();
                   return done ? Reply{} : reply_error(done.error());
                 }};
  } else if constexpr (HandForm<R>) {
    return reply_ok(to_json(value));
  } else if constexpr (HandOptional<R>::value) {
    return value ? reply_ok(to_json(*value)) : Reply{};
  } else if constexpr (HandList<R>::value) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& item : value) list.push_back(to_json(item));
    return reply_ok(list);
  } else {
    auto text = json::record::write(value);
    if (!text) return reply_error(text.error());
    return Reply{true, std::move(*text)};
  }
}

template <class E>
Reply refusal(const E& e) {
  if constexpr (std::is_same_v<E, Reply>) return e;
  else return reply_error(e);
}

template <class R, class E>
Reply answer(const std::expected<R, E>& result) {
  if (!result) return refusal(result.error());
  if constexpr (std::is_void_v<R>) return Reply{};
  else return answer_value(*result);
}

template <class Args, class R>
void write_types(json::typescript::Emitter& e, std::string& args, std::string& result) {
  args = json::typescript::arguments_of<Args>(e);
  result = json::typescript::type_of<R>(e);
}

}  // namespace typed

// The arguments of a call as an Args record, refused with the framework's text.
template <class Args>
std::expected<Args, Reply> read_args(const Call& call) {
  static constexpr auto d = json::record::Describe<Args>::get();
  Args out{};
  std::optional<Reply> refused;
  std::apply([&](const auto&... m) { (void)(typed::read_member(call, m, out, refused) && ...); }, d.members);
  if (refused) return std::unexpected(std::move(*refused));
  return out;
}

// Registers a command whose body takes its arguments as an Args record and
// returns std::expected<R, AppError> (or std::expected<R, Reply> for a call
// it refuses before any work).
template <class Args, class F>
void register_typed(Registry& registry, std::string name, Arm arm, F body, std::size_t body_limit = kFieldsBody) {
  using Returned = std::invoke_result_t<F&, App&, const Call&, const Args&>;
  using R = typename Returned::value_type;
  Body erased = [body = std::move(body)](App& app, const Call& call) -> Reply {
    auto args = read_args<Args>(call);
    if (!args) return std::move(args.error());
    return typed::answer(body(app, call, *args));
  };
  register_command(registry, name, arm, std::move(erased), body_limit);
  registry.commands.at(name).types = &typed::write_types<Args, R>;
}

}  // namespace app

template <std::size_t Max>
struct json::record::Codec<app::BoundedText<Max>> {
  static bool read(Reader& r, app::BoundedText<Max>& out) {
    if (!Codec<std::string>::read(r, out.text)) return false;
    if (auto failure = app::args::too_long(out.text, Max)) return r.fail(std::move(*failure));
    return true;
  }
  static void write(Writer& w, const app::BoundedText<Max>& v) { w.string(v.text); }
};
