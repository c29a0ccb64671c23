#pragma once
// Typed JSON records: describe a record once, get its reader and its writer.
//
//   struct TimeRange { std::int64_t start_ms = 0; std::int64_t end_ms = 0; };
//
//   // Next to the record, in its own namespace (found by argument lookup):
//   constexpr auto describe_json(const TimeRange*) {
//     using namespace json::record;
//     return record<TimeRange>("TimeRange",
//                              field("start_ms", &TimeRange::start_ms),
//                              field("end_ms", &TimeRange::end_ms));
//   }
//
//   error::Result<TimeRange> r = json::record::read<TimeRange>(R"({"start_ms":1,"end_ms":2})");
//   error::Result<TimeRange> v = json::record::from_value<TimeRange>(parsed);  // nlohmann::json
//   error::Result<std::string> text = json::record::write(*r);  // {"start_ms":1,"end_ms":2}
//
// Members, one line each:
//   field("k", &T::m)                 required; a std::optional member may be absent
//                                     from an object (never from the array form)
//   field("k", &T::m).or_default()    absent (object or end of array) keeps the value of T{}
//   field("k", &T::m).omit_if_absent()  writer leaves out an empty optional instead of null
//   field("k", &T::m).omit_if(pred)   writer leaves the key out when pred(value)
//   lenient("k", &T::m, convert)      any well-formed JSON value, turned into the
//                                     member by convert(const nlohmann::json&); absent
//                                     keeps the value of T{}
// Defaults live in the record itself (default member initialisers): the reader starts
// from T{} and overwrites what it reads.
//
// Member types: bool, std::string, the integer types (only integer literals in
// range), double (any number), std::optional<T> (null is absent), std::vector<T>,
// std::array<T, N> (exactly N elements), std::map<std::string, T>,
// std::map<integer, T> (keys as decimal texts), nlohmann::json (any value),
// and every described type.
//
// Other shapes, returned by describe_json in the same way:
//   enumeration<Ease>("Ease", name(Ease::Linear, "linear"), ...)     a unit enum by name
//   tagged<Target>("Target", "kind", alternative<Person>("person", "Person"), ...)
//       a std::variant of records tagged inside the object ({"kind":"person",...})
//   untagged<Arg>("Arg")   a std::variant tried alternative by alternative
// For a std:: type (a plain std::variant alias) specialise json::record::Describe<T>
// with a static constexpr get() instead. A type with rules of its own specialises
// json::record::Codec<T> (read from a Reader, write to a Writer).
//
// Reading rules: an object (keys in any order, unknown keys skipped, a known key given
// twice is "duplicate field `k`", a missing required key is "missing field `k`") or an
// array of the members in declaration order. Text errors end with " at line L column C".
// Writing: compact JSON, keys in declaration order, an absent optional as null, whole
// floats keep ".0", floats in the shortest form that reads back; a NaN or an infinity,
// or a text that is not UTF-8, fails the write instead of storing unreadable JSON.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

// The fuzzing build (clang 14, whose library mode lacks std::expected) uses
// the core alone: everything but the error::Result entry points at the end.
#ifndef BROLVEK_JSON_CORE_ONLY
#include "error/error.hpp"
#endif

namespace json::record {

using Value = nlohmann::json;

// ---------------------------------------------------------------------------
// Token tape: a JSON document as a flat list of tokens, made in one pass over
// the text (or one walk over a parsed value); readers walk it like a cursor.

enum class Tok : std::uint8_t {
  Null, False, True, Int, Uint, Float, String, Key, BeginObject, EndObject, BeginArray, EndArray,
};

struct Token {
  Tok kind = Tok::Null;
  std::uint32_t len = 0;   // String, Key: length in Tape::chars
  std::size_t pos = 0;     // text input: offset of the token's last character
  union {
    std::int64_t i;        // Int (always negative from text)
    std::uint64_t u;       // Uint
    double f;              // Float
    std::size_t str;       // String, Key: offset in Tape::chars
    std::size_t close;     // BeginObject, BeginArray: index of the matching end token
  };
  Token() : u(0) {}
};

struct Tape {
  std::vector<Token> tokens;
  std::string chars;
  std::string_view text;   // empty for a parsed value
  bool from_text = false;
};

// Deepest nesting accepted in a document (keeps every walk off the stack's limit).
inline constexpr int max_depth = 128;

// Fills `tape` from JSON text; on failure returns the message with its place.
std::optional<std::string> tokenize_text(std::string_view text, Tape& tape);
// Fills `tape` from a parsed value; fails only when it nests too deeply.
std::optional<std::string> tokenize_value(const Value& value, Tape& tape);
// True when no array or object of `value` lies deeper than `limit` levels
// (the value itself is level 1). Walks without recursion, so it is safe on
// any value, however deep.
bool nesting_within(const Value& value, int limit = max_depth);

// How a found value is named in messages: "integer `5`", "map", ...
std::string describe_token(const Tape& tape, const Token& token);
// Shortest text that reads back to `v`: 85.0, 0.1, 1e20, 1.5e-7.
std::string format_float(double v);
// The same for a 32-bit float: the shortest text that reads back to the same
// float (0.3f is "0.3", not the double's 0.30000001192092896).
std::string format_float32(float v);
// "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const std::vector<std::string_view>& names);

// ---------------------------------------------------------------------------
// Reader: a cursor over a tape, with the first failure kept.

class Reader {
 public:
  explicit Reader(const Tape& tape) : tape_(tape) {}

  Tok kind() const { return tape_.tokens[at_].kind; }
  const Token& token() const { return tape_.tokens[at_]; }
  std::string_view string() const {
    const Token& t = token();
    return {tape_.chars.data() + t.str, t.len};
  }
  bool from_text() const { return tape_.from_text; }
  bool at_end() const { return at_ >= tape_.tokens.size(); }
  std::size_t mark() const { return at_; }
  void reset(std::size_t mark) { at_ = mark; }

  void advance() { ++at_; }
  // Steps over the current value, whatever it holds.
  void skip_value() {
    const Tok k = kind();
    at_ = (k == Tok::BeginObject || k == Tok::BeginArray) ? token().close + 1 : at_ + 1;
  }
  // Number of elements of the array whose "[" is token `start`.
  std::size_t array_length(std::size_t start) const;

  // Each records the message at the current token and returns false.
  bool fail(std::string message);
  bool invalid_type(std::string_view expected);
  bool invalid_value(std::string_view expected);
  bool invalid_length(std::size_t length, std::string_view expected);
  std::string found() const { return describe_token(tape_, token()); }

  // The current value as a parsed JSON value (advances past it).
  Value value();

  bool failed() const { return failed_; }
  void clear_failure() { failed_ = false; message_.clear(); }
  // The message, with " at line L column C" for text input.
  std::string message() const;

 private:
  const Tape& tape_;
  std::size_t at_ = 0;
  bool failed_ = false;
  std::string message_;
  std::size_t failed_at_ = 0;
};

// ---------------------------------------------------------------------------
// Writer: compact JSON into one string; the first failure is kept.

class Writer {
 public:
  std::string out;

  void null() { out += "null"; }
  void boolean(bool v) { out += v ? "true" : "false"; }
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void number(double v);
  void number32(float v);
  void string(std::string_view v);
  void key(std::string_view k) {
    current_key_ = k;
    string(k);
    out += ':';
  }
  void value(const Value& v);
  void fail(std::string message) {
    if (!failed_) message_ = std::move(message);
    failed_ = true;
  }
  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
  std::string_view current_key_;
};

// ---------------------------------------------------------------------------
// Descriptions.

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};

template <class C, class M>
struct Member {
  using Owner = C;
  using Type = M;
  std::string_view key;
  M C::*ptr;
  Presence presence = Presence::Required;
  bool (*skip)(const M&) = nullptr;
  M (*convert)(const Value&) = nullptr;

  constexpr Member or_default() const {
    Member m = *this;
    m.presence = Presence::Defaulted;
    return m;
  }
  constexpr Member omit_if(bool (*pred)(const M&)) const {
    Member m = *this;
    m.skip = pred;
    return m;
  }
  constexpr Member omit_if_absent() const
    requires is_optional<M>::value
  {
    return omit_if([](const M& v) { return !v.has_value(); });
  }
};

template <class C, class M>
constexpr Member<C, M> field(std::string_view key, M C::*ptr) {
  return Member<C, M>{key, ptr, is_optional<M>::value ? Presence::Optional : Presence::Required};
}

template <class C, class M>
constexpr Member<C, M> lenient(std::string_view key, M C::*ptr, M (*convert)(const Value&)) {
  return Member<C, M>{key, ptr, Presence::Defaulted, nullptr, convert};
}

template <class T, class... Members>
struct RecordDesc {
  std::string_view name;
  std::tuple<Members...> members;
};
template <class T, class... Members>
constexpr RecordDesc<T, Members...> record(std::string_view name, Members... members) {
  return {name, std::tuple<Members...>{members...}};
}

template <class E>
struct EnumName {
  E value;
  std::string_view text;
};
template <class E>
constexpr EnumName<E> name(E value, std::string_view text) { return {value, text}; }

template <class E, std::size_t N>
struct EnumDesc {
  std::string_view name;
  std::array<EnumName<E>, N> names;
};
template <class E, class... Names>
constexpr EnumDesc<E, sizeof...(Names)> enumeration(std::string_view name, Names... names) {
  return {name, {names...}};
}

template <class A>
struct Alternative {
  using Type = A;
  std::string_view tag;   // the tag's value in JSON
  std::string_view name;  // the variant's name in messages
};
template <class A>
constexpr Alternative<A> alternative(std::string_view tag, std::string_view name) { return {tag, name}; }

template <class V, class... Alts>
struct TaggedDesc {
  std::string_view name;
  std::string_view tag_key;
  std::tuple<Alts...> alternatives;
};
template <class V, class... Alts>
constexpr TaggedDesc<V, Alts...> tagged(std::string_view name, std::string_view tag_key, Alts... alts) {
  return {name, tag_key, std::tuple<Alts...>{alts...}};
}

template <class V>
struct UntaggedDesc {
  std::string_view name;
};
template <class V>
constexpr UntaggedDesc<V> untagged(std::string_view name) { return {name}; }

// The hook: describe_json(const T*) found by argument lookup, or a specialisation
// of Describe<T> with `static constexpr auto get()`.
template <class T>
concept HasDescribeJson = requires(const T* p) { describe_json(p); };

template <class T>
struct Describe {};
template <class T>
  requires HasDescribeJson<T>
struct Describe<T> {
  static constexpr auto get() { return describe_json(static_cast<const T*>(nullptr)); }
};

template <class T>
concept Described = requires { Describe<T>::get(); };

// ---------------------------------------------------------------------------
// Codecs: read one value at the reader's position, write one value.

template <class T, class = void>
struct Codec;

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) {
    if (r.kind() == Tok::True || r.kind() == Tok::False) {
      out = r.kind() == Tok::True;
      r.advance();
      return true;
    }
    return r.invalid_type("a boolean");
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) {
    if (r.kind() != Tok::String) return r.invalid_type("a string");
    out.assign(r.string());
    r.advance();
    return true;
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else return "u8";
}

// Whole numbers: only an integer literal (no fraction, no exponent) within range.
template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
  static bool read(Reader& r, I& out) {
    constexpr std::string_view name = integer_name<I>();
    const Token& t = r.token();
    if (t.kind == Tok::Uint) {
      if (t.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return r.invalid_value(name);
      out = static_cast<I>(t.u);
    } else if (t.kind == Tok::Int) {
      if constexpr (std::is_unsigned_v<I>) {
        return r.invalid_value(name);
      } else {
        if (t.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return r.invalid_value(name);
        out = static_cast<I>(t.i);
      }
    } else {
      return r.invalid_type(name);
    }
    r.advance();
    return true;
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_unsigned_v<I>) w.unsigned_integer(v);
    else w.integer(v);
  }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& out) {
    const Token& t = r.token();
    switch (t.kind) {
      case Tok::Uint: out = static_cast<double>(t.u); break;
      case Tok::Int: out = static_cast<double>(t.i); break;
      case Tok::Float: out = t.f; break;
      default: return r.invalid_type("f64");
    }
    r.advance();
    return true;
  }
  static void write(Writer& w, double v) { w.number(v); }
};

// A 32-bit float: any number, rounded to the nearest float; written in the
// shortest form that reads back to the same float.
template <>
struct Codec<float> {
  static bool read(Reader& r, float& out) {
    double wide = 0;
    if (r.kind() != Tok::Uint && r.kind() != Tok::Int && r.kind() != Tok::Float) return r.invalid_type("f32");
    Codec<double>::read(r, wide);
    out = static_cast<float>(wide);
    return true;
  }
  static void write(Writer& w, float v) { w.number32(v); }
};

// T or null: null reads as absent, and absent is written as null.
template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    if (r.kind() == Tok::Null) {
      out.reset();
      r.advance();
      return true;
    }
    T v{};
    if (!Codec<T>::read(r, v)) return false;
    out = std::move(v);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
};

// Reports the extra elements of an array that holds more than `expected`:
// the text reader stops at the first of them, the value reader counts them.
bool fail_too_long(Reader& r, std::size_t array_start);

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& out) {
    if (r.kind() != Tok::BeginArray) return r.invalid_type("a sequence");
    out.clear();
    r.advance();
    while (r.kind() != Tok::EndArray) {
      T v{};
      if (!Codec<T>::read(r, v)) return false;
      out.push_back(std::move(v));
    }
    r.advance();
    return true;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) w.out += ',';
      Codec<T>::write(w, v[i]);
    }
    w.out += ']';
  }
};

// A fixed-size tuple such as a pair [start, end]: exactly N elements.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static std::string expectation() { return "an array of length " + std::to_string(N); }
  static bool read(Reader& r, std::array<T, N>& out) {
    if (r.kind() != Tok::BeginArray) return r.invalid_type(expectation());
    const std::size_t start = r.mark();
    r.advance();
    for (std::size_t i = 0; i < N; ++i) {
      if (r.kind() == Tok::EndArray) return r.invalid_length(i, expectation());
      if (!Codec<T>::read(r, out[i])) return false;
    }
    if (r.kind() != Tok::EndArray) return fail_too_long(r, start);
    r.advance();
    return true;
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.out += '[';
    for (std::size_t i = 0; i < N; ++i) {
      if (i) w.out += ',';
      Codec<T>::write(w, v[i]);
    }
    w.out += ']';
  }
};

// A map from text keys; a repeated key keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(Reader& r, std::map<std::string, T>& out) {
    if (r.kind() != Tok::BeginObject) return r.invalid_type("a map");
    out.clear();
    r.advance();
    while (r.kind() != Tok::EndObject) {
      std::string key(r.string());
      r.advance();
      T v{};
      if (!Codec<T>::read(r, v)) return false;
      out.insert_or_assign(std::move(key), std::move(v));
    }
    r.advance();
    return true;
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.out += '{';
    bool first = true;
    for (const auto& [k, item] : v) {
      if (!first) w.out += ',';
      first = false;
      w.key(k);
      Codec<T>::write(w, item);
    }
    w.out += '}';
  }
};

// A map from whole-number keys written as decimal texts ({"3":"Ana"}), in
// ascending key order; a repeated key keeps its last value.
bool read_map_key(Reader& r, std::string_view key, std::uint64_t& magnitude, bool& negative);

template <class K, class T>
  requires std::is_integral_v<K>
struct Codec<std::map<K, T>> {
  static bool read(Reader& r, std::map<K, T>& out) {
    if (r.kind() != Tok::BeginObject) return r.invalid_type("a map");
    out.clear();
    r.advance();
    while (r.kind() != Tok::EndObject) {
      std::uint64_t magnitude = 0;
      bool negative = false;
      if (!read_map_key(r, r.string(), magnitude, negative)) return false;
      K key{};
      if (!key_in_range(r, magnitude, negative, key)) return false;
      r.advance();
      T v{};
      if (!Codec<T>::read(r, v)) return false;
      out.insert_or_assign(key, std::move(v));
    }
    r.advance();
    return true;
  }
  static bool key_in_range(Reader& r, std::uint64_t magnitude, bool negative, K& key) {
    const std::string found = negative ? "-" + std::to_string(magnitude) : std::to_string(magnitude);
    if (negative) {
      if constexpr (std::is_unsigned_v<K>) {
        if (magnitude != 0) return r.fail("invalid value: integer `" + found + "`, expected " + std::string(integer_name<K>()));
      } else {
        if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<K>::max()) + 1) {
          return r.fail("invalid value: integer `" + found + "`, expected " + std::string(integer_name<K>()));
        }
      }
      key = static_cast<K>(0 - magnitude);
      return true;
    }
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<K>::max())) {
      return r.fail("invalid value: integer `" + found + "`, expected " + std::string(integer_name<K>()));
    }
    key = static_cast<K>(magnitude);
    return true;
  }
  static void write(Writer& w, const std::map<K, T>& v) {
    w.out += '{';
    bool first = true;
    for (const auto& [k, item] : v) {
      if (!first) w.out += ',';
      first = false;
      const std::string key_text = std::to_string(k);  // outlives the value's write
      w.key(key_text);
      Codec<T>::write(w, item);
    }
    w.out += '}';
  }
};

// Any JSON value, kept as parsed.
template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& out) {
    out = r.value();
    return true;
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// ----- records

struct RecordNaming {
  std::string_view prefix = "struct";   // "struct" or "struct variant"
  std::string_view outer;               // enum name for a variant, else empty
  std::string_view name;
  std::string type() const;             // "struct X" / "struct variant E::X"
  std::string with_elements(std::size_t n) const;  // "struct X with 3 elements"
};

namespace detail {

template <class T, class Mem>
bool read_member(Reader& r, T& out, const Mem& m) {
  using M = typename Mem::Type;
  if (m.convert) {
    out.*(m.ptr) = m.convert(r.value());
    return true;
  }
  return Codec<M>::read(r, out.*(m.ptr));
}

template <class Tuple, class F, std::size_t... I>
constexpr void for_each_indexed(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::get<I>(t), std::integral_constant<std::size_t, I>{}), ...);
}
template <class Tuple, class F>
constexpr void for_each_member(const Tuple& t, F&& f) {
  for_each_indexed(t, f, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Calls f on member number `index`; returns f's result.
template <class Tuple, class F, std::size_t... I>
bool with_member(const Tuple& t, std::size_t index, F&& f, std::index_sequence<I...>) {
  bool result = false;
  (void)((I == index ? (result = f(std::get<I>(t)), true) : false) || ...);
  return result;
}

bool fail_missing(Reader& r, std::string_view key);
bool fail_duplicate(Reader& r, std::string_view key);

}  // namespace detail

template <class T, class... Members>
struct RecordCodec {
  using Desc = RecordDesc<T, Members...>;
  static constexpr std::size_t count = sizeof...(Members);

  // Object form; the reader stands on "{". `skip_key` names a key to pass over
  // (the tag of a tagged enum).
  static bool read_map(Reader& r, T& out, const Desc& d, std::string_view skip_key = {}) {
    std::array<bool, count + 1> seen{};
    r.advance();
    while (r.kind() != Tok::EndObject) {
      const std::string_view key = r.string();
      std::size_t index = count;
      detail::for_each_member(d.members, [&](const auto& m, auto I) {
        if (index == count && m.key == key) index = I;
      });
      if (index == count || (!skip_key.empty() && key == skip_key)) {
        r.advance();
        r.skip_value();
        continue;
      }
      if (seen[index]) return detail::fail_duplicate(r, key);
      seen[index] = true;
      r.advance();
      const bool ok = detail::with_member(
          d.members, index, [&](const auto& m) { return detail::read_member(r, out, m); },
          std::make_index_sequence<count>{});
      if (!ok) return false;
    }
    bool missing = false;
    detail::for_each_member(d.members, [&](const auto& m, auto I) {
      if (!missing && !seen[I] && m.presence == Presence::Required) missing = !detail::fail_missing(r, m.key);
    });
    if (missing) return false;
    r.advance();
    return true;
  }

  // Array form after its first `offset` elements; the reader stands on the next
  // element or on "]". `start` is the index of "[".
  static bool read_seq(Reader& r, T& out, const Desc& d, const RecordNaming& naming, std::size_t start) {
    bool ok = true;
    detail::for_each_member(d.members, [&](const auto& m, auto I) {
      if (!ok) return;
      if (r.kind() == Tok::EndArray) {
        if (m.presence != Presence::Defaulted) ok = r.invalid_length(I, naming.with_elements(count));
        return;
      }
      ok = detail::read_member(r, out, m);
    });
    if (!ok) return false;
    if (r.kind() != Tok::EndArray) return fail_too_long(r, start);
    r.advance();
    return true;
  }

  static bool read(Reader& r, T& out, const Desc& d, const RecordNaming& naming) {
    out = T{};
    if (r.kind() == Tok::BeginObject) return read_map(r, out, d);
    if (r.kind() == Tok::BeginArray) {
      const std::size_t start = r.mark();
      r.advance();
      return read_seq(r, out, d, naming, start);
    }
    return r.invalid_type(naming.type());
  }

  // Writes the members without braces; `first` tells whether a comma is due.
  static void write_members(Writer& w, const T& v, const Desc& d, bool first = true) {
    detail::for_each_member(d.members, [&](const auto& m, auto) {
      using M = typename std::decay_t<decltype(m)>::Type;
      const M& value = v.*(m.ptr);
      if (m.skip && m.skip(value)) return;
      if (!first) w.out += ',';
      first = false;
      w.key(m.key);
      Codec<M>::write(w, value);
    });
  }
  static void write(Writer& w, const T& v, const Desc& d) {
    w.out += '{';
    write_members(w, v, d);
    w.out += '}';
  }
};

template <class T, class Desc>
struct ShapeCodec;

template <class T, class... Members>
struct ShapeCodec<T, RecordDesc<T, Members...>> {
  static bool read(Reader& r, T& out) {
    static constexpr auto d = Describe<T>::get();
    return RecordCodec<T, Members...>::read(r, out, d, RecordNaming{"struct", {}, d.name});
  }
  static void write(Writer& w, const T& v) {
    static constexpr auto d = Describe<T>::get();
    RecordCodec<T, Members...>::write(w, v, d);
  }
};

// ----- unit enums: "name", or {"name": null}

bool read_enum_index(Reader& r, const std::vector<std::string_view>& names, std::size_t& index);

template <class E, std::size_t N>
struct ShapeCodec<E, EnumDesc<E, N>> {
  static const std::vector<std::string_view>& names() {
    static const std::vector<std::string_view> list = [] {
      std::vector<std::string_view> v;
      for (const auto& n : Describe<E>::get().names) v.push_back(n.text);
      return v;
    }();
    return list;
  }
  static bool read(Reader& r, E& out) {
    std::size_t index = 0;
    if (!read_enum_index(r, names(), index)) return false;
    out = Describe<E>::get().names[index].value;
    return true;
  }
  static void write(Writer& w, E v) {
    for (const auto& n : Describe<E>::get().names) {
      if (n.value == v) return w.string(n.text);
    }
    w.fail("enumeration value without a name");
  }
};

// ----- internally tagged enums over std::variant of records

bool find_tag(Reader& r, std::string_view tag_key, const std::vector<std::string_view>& tags,
              std::string_view enum_name, std::size_t& index);

template <class V, class... Alts>
struct ShapeCodec<V, TaggedDesc<V, Alts...>> {
  static constexpr std::size_t count = sizeof...(Alts);

  static const std::vector<std::string_view>& tags() {
    static const std::vector<std::string_view> list = [] {
      std::vector<std::string_view> v;
      detail::for_each_member(Describe<V>::get().alternatives, [&](const auto& a, auto) { v.push_back(a.tag); });
      return v;
    }();
    return list;
  }

  template <class A, class... Members>
  static bool read_alt(Reader& r, V& out, const RecordDesc<A, Members...>& d, RecordNaming naming,
                       std::string_view tag_key, bool seq, std::size_t start) {
    A value{};
    const bool ok = seq ? RecordCodec<A, Members...>::read_seq(r, value, d, naming, start)
                        : RecordCodec<A, Members...>::read_map(r, value, d, tag_key);
    if (ok) out = std::move(value);
    return ok;
  }

  static bool read(Reader& r, V& out) {
    static constexpr auto d = Describe<V>::get();
    const bool seq = r.kind() == Tok::BeginArray;
    if (!seq && r.kind() != Tok::BeginObject) {
      return r.invalid_type("internally tagged enum " + std::string(d.name));
    }
    const std::size_t start = r.mark();
    std::size_t index = 0;
    if (!find_tag(r, d.tag_key, tags(), d.name, index)) return false;
    // An object is read again from its "{", passing over the tag; an array
    // continues after its first element.
    if (!seq) r.reset(start);
    return detail::with_member(
        d.alternatives, index,
        [&](const auto& alt) {
          using A = typename std::decay_t<decltype(alt)>::Type;
          static constexpr auto ad = Describe<A>::get();
          return read_alt(r, out, ad, RecordNaming{"struct variant", d.name, alt.name}, d.tag_key, seq, start);
        },
        std::make_index_sequence<count>{});
  }

  template <class A, class... Members>
  static void write_alt(Writer& w, const A& v, const RecordDesc<A, Members...>& d) {
    RecordCodec<A, Members...>::write_members(w, v, d, false);
  }

  static void write(Writer& w, const V& v) {
    static constexpr auto d = Describe<V>::get();
    w.out += '{';
    w.key(d.tag_key);
    detail::for_each_member(d.alternatives, [&](const auto& alt, auto I) {
      if (v.index() != I) return;
      using A = typename std::decay_t<decltype(alt)>::Type;
      w.string(alt.tag);
      write_alt(w, std::get<decltype(I)::value>(v), Describe<A>::get());
    });
    w.out += '}';
  }
};

// ----- untagged enums: the first alternative that reads wins

template <class V>
struct ShapeCodec<V, UntaggedDesc<V>> {
  template <std::size_t I>
  static bool try_alt(Reader& r, V& out, std::size_t start) {
    using A = std::variant_alternative_t<I, V>;
    A value{};
    r.reset(start);
    r.clear_failure();
    if (!Codec<A>::read(r, value)) return false;
    out = std::move(value);
    return true;
  }
  template <std::size_t... I>
  static bool try_all(Reader& r, V& out, std::size_t start, std::index_sequence<I...>) {
    return (try_alt<I>(r, out, start) || ...);
  }
  static bool read(Reader& r, V& out) {
    static constexpr auto d = Describe<V>::get();
    const std::size_t start = r.mark();
    if (try_all(r, out, start, std::make_index_sequence<std::variant_size_v<V>>{})) return true;
    r.reset(start);
    r.clear_failure();
    r.fail("data did not match any variant of untagged enum " + std::string(d.name));
    return false;
  }
  static void write(Writer& w, const V& v) {
    std::visit([&](const auto& a) { Codec<std::decay_t<decltype(a)>>::write(w, a); }, v);
  }
};

template <class T>
struct Codec<T, std::enable_if_t<Described<T>>> : ShapeCodec<T, std::decay_t<decltype(Describe<T>::get())>> {};

// ---------------------------------------------------------------------------
// Entry points.

// The same without the error type: the failure's message, or nothing.
template <class T>
std::optional<std::string> read_tape_into(const Tape& tape, T& out) {
  Reader r(tape);
  if (!Codec<T>::read(r, out)) return r.message();
  return std::nullopt;
}
template <class T>
std::optional<std::string> read_into(std::string_view text, T& out) {
  Tape tape;
  if (auto failure = tokenize_text(text, tape)) return failure;
  return read_tape_into(tape, out);
}
template <class T>
std::optional<std::string> read_value_into(const Value& value, T& out) {
  Tape tape;
  if (auto failure = tokenize_value(value, tape)) return failure;
  return read_tape_into(tape, out);
}
template <class T>
std::optional<std::string> write_into(const T& value, std::string& out) {
  Writer w;
  Codec<T>::write(w, value);
  if (w.failed()) return w.message();
  out = std::move(w.out);
  return std::nullopt;
}

#ifndef BROLVEK_JSON_CORE_ONLY

// Reads a T from JSON text (a database column, a stored file).
template <class T>
error::Result<T> read(std::string_view text) {
  T out{};
  if (auto failure = read_into(text, out)) return error::fail(error::json(std::move(*failure)));
  return out;
}

// Reads a T from an already parsed value (command arguments); messages carry no place.
template <class T>
error::Result<T> from_value(const Value& value) {
  T out{};
  if (auto failure = read_value_into(value, out)) return error::fail(error::json(std::move(*failure)));
  return out;
}

// Writes a T as compact JSON text.
template <class T>
error::Result<std::string> write(const T& value) {
  std::string out;
  if (auto failure = write_into(value, out)) return error::fail(error::json(std::move(*failure)));
  return out;
}

// Writes a T as a parsed value (a command's result).
template <class T>
error::Result<Value> to_value(const T& value) {
  auto text = write(value);
  if (!text) return error::fail(text.error());
  return Value::parse(*text);
}

#endif  // BROLVEK_JSON_CORE_ONLY

}  // namespace json::record
