#pragma once
// A translatable message: a catalogue key with named parameters, rendered into
// text only at the edge, in the interface language current at that moment.
#include <cstdint>
#include <concepts>
#include <map>
#include <string>
#include <utility>
#include <variant>

namespace i18n {

// One parameter value: a signed 64-bit integer or a text.
using Arg = std::variant<std::int64_t, std::string>;

struct Msg {
  std::string key;
  std::map<std::string, Arg> params;  // ordered by name (byte order)

  bool operator==(const Msg&) const = default;
};

inline Msg msg(std::string key) { return Msg{std::move(key), {}}; }

// Adds one parameter and returns the message, so messages read as one expression:
// i18n::with(i18n::msg("error.transcript.nameTooLong"), "max", 100)
inline Msg with(Msg m, std::string name, std::int64_t value) {
  m.params.insert_or_assign(std::move(name), Arg{value});
  return m;
}
inline Msg with(Msg m, std::string name, std::string value) {
  m.params.insert_or_assign(std::move(name), Arg{std::move(value)});
  return m;
}
inline Msg with(Msg m, std::string name, const char* value) { return with(std::move(m), std::move(name), std::string(value)); }
// Any other integer type (int, unsigned, uint16_t, ...) widens to a signed 64-bit Num;
// this also keeps a literal 0 from being taken for a null text.
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t>)
inline Msg with(Msg m, std::string name, T value) {
  return with(std::move(m), std::move(name), static_cast<std::int64_t>(value));
}
inline Msg with_num(Msg m, std::string name, std::int64_t value) { return with(std::move(m), std::move(name), value); }

}  // namespace i18n
