#pragma once
// The TypeScript form of described records, for the interface's generated
// files: a record becomes an interface, a unit enum a union of its names, and
// every other member type the TypeScript type its JSON form has.
//
//   json::typescript::Emitter e;
//   const std::string name = json::typescript::type_of<Clip>(e);  // "Clip"
//   for (const auto& block : e.blocks) text += block;               // its interfaces
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace json::typescript {

namespace rec = json::record;

struct Emitter {
  // Types another generated file declares: named, not written again.
  std::map<std::string, std::string> imported;  // type name -> module it comes from
  // Members whose JSON form is written by hand in another shape than their
  // type's: "Record.key" -> the TypeScript type of that form.
  std::map<std::string, std::string> written_as;
  // Records read as a command's arguments: a key they need not have is
  // written optional ("key?:").
  std::set<std::string> arguments;
  std::set<std::string> emitted;
  std::set<std::string> used_imports;
  std::vector<std::string> blocks;  // in first-use order, dependencies first
};

// `import type` lines for the imported names the emitted types use, one per module.
std::string import_lines(const Emitter& e);

template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
template <class T> struct is_map<std::map<std::string, T>> : std::true_type {};
template <class T> struct is_array : std::false_type {};
template <class T, std::size_t N> struct is_array<std::array<T, N>> : std::true_type {};

template <class D> struct DescKind;
template <class T, class... M> struct DescKind<rec::RecordDesc<T, M...>> { static constexpr bool record = true; };
template <class E, std::size_t N> struct DescKind<rec::EnumDesc<E, N>> { static constexpr bool record = false; };
template <class V, class... A> struct DescKind<rec::TaggedDesc<V, A...>> { static constexpr bool record = false; };
template <class V> struct DescKind<rec::UntaggedDesc<V>> { static constexpr bool record = false; };

template <class D> struct is_tagged : std::false_type {};
template <class V, class... A> struct is_tagged<rec::TaggedDesc<V, A...>> : std::true_type {};
template <class D> struct is_untagged : std::false_type {};
template <class V> struct is_untagged<rec::UntaggedDesc<V>> : std::true_type {};

// A type with a codec of its own and a plain JSON form names its TypeScript
// type beside itself, found by argument lookup:
//   constexpr std::string_view typescript_name(const RenderQuality*) { return "string"; }
template <class T>
concept HasTypescriptName = requires(const T* p) { typescript_name(p); };

// A JSON form written by hand that joins described records names its type
// from theirs, found by argument lookup:
//   std::string typescript_type(Emitter& e, const PreviewedVideo*) { return type_of<Video>(e) + " & {...}"; }
template <class T>
concept HasTypescriptType = requires(Emitter& e, const T* p) { typescript_type(e, p); };

template <class T>
std::string type_of(Emitter& e);

template <class T>
std::string list_of(Emitter& e) {
  const auto item = type_of<T>(e);
  return item.find(' ') == std::string::npos ? item + "[]" : "(" + item + ")[]";
}

// A fixed-length array is read with exactly N elements: a tuple of N.
template <class T, std::size_t N>
std::string tuple_of(Emitter& e) {
  const auto item = type_of<T>(e);
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) out += (i ? ", " : "") + item;
  return out + "]";
}

template <class T>
std::string member_type(Emitter& e, std::string_view record, std::string_view key) {
  const auto hand = e.written_as.find(std::string(record) + "." + std::string(key));
  return hand != e.written_as.end() ? hand->second : type_of<T>(e);
}

// A tagged variant: each alternative's record with its tag.
template <class D>
std::string tagged_union(Emitter& e, const D& d) {
  std::string body;
  std::apply([&](const auto&... alt) {
    ((body += std::string(body.empty() ? "" : " |") + " ({ " + std::string(d.tag_key) + ": \"" +
              std::string(alt.tag) + "\" } & " + type_of<typename std::decay_t<decltype(alt)>::Type>(e) + ")"), ...);
  }, d.alternatives);
  return body;
}

template <class V, std::size_t... I>
std::string untagged_union(Emitter& e, std::index_sequence<I...>) {
  std::string body;
  ((body += std::string(I ? " |" : "") + " " + type_of<std::variant_alternative_t<I, V>>(e)), ...);
  return body;
}

template <class T>
std::string described(Emitter& e) {
  static constexpr auto d = rec::Describe<T>::get();
  const std::string name(d.name);
  if (e.imported.contains(name)) {
    e.used_imports.insert(name);
    return name;
  }
  if (e.emitted.contains(name)) return name;
  e.emitted.insert(name);
  if constexpr (DescKind<std::decay_t<decltype(d)>>::record) {
    if constexpr (std::tuple_size_v<decltype(d.members)> == 0) {
      e.blocks.push_back("export type " + name + " = Record<string, never>;\n");
    } else {
      std::string body = "export interface " + name + " {\n";
      const bool arguments = e.arguments.contains(name);
      const auto key = [&](const auto& m) {
        // A key the writer may leave out is optional too.
        const bool may_lack = (arguments && m.presence != rec::Presence::Required) || m.skip != nullptr;
        return std::string(m.key) + (may_lack ? "?: " : ": ");
      };
      std::apply([&](const auto&... m) {
        ((body += "  " + key(m) +
                  member_type<typename std::decay_t<decltype(m)>::Type>(e, d.name, m.key) + ";\n"), ...);
      }, d.members);
      e.blocks.push_back(body + "}\n");
    }
  } else if constexpr (is_tagged<std::decay_t<decltype(d)>>::value) {
    const std::string body = tagged_union(e, d);
    e.blocks.push_back("export type " + name + " =" + body + ";\n");
  } else if constexpr (is_untagged<std::decay_t<decltype(d)>>::value) {
    const std::string body = untagged_union<T>(e, std::make_index_sequence<std::variant_size_v<T>>{});
    e.blocks.push_back("export type " + name + " =" + body + ";\n");
  } else {
    std::string body = "export type " + name + " =";
    for (std::size_t i = 0; i < d.names.size(); ++i) body += std::string(i ? " |" : "") + " \"" + std::string(d.names[i].text) + "\"";
    e.blocks.push_back(body + ";\n");
  }
  return name;
}

// The TypeScript type of a command's arguments record.
template <class Args>
std::string arguments_of(Emitter& e) {
  e.arguments.insert(std::string(rec::Describe<Args>::get().name));
  return type_of<Args>(e);
}

template <class T>
std::string type_of(Emitter& e) {
  if constexpr (std::is_void_v<T>) return "null";
  else if constexpr (std::is_same_v<T, bool>) return "boolean";
  else if constexpr (std::is_arithmetic_v<T>) return "number";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (rec::is_optional<T>::value) return type_of<typename T::value_type>(e) + " | null";
  else if constexpr (is_vector<T>::value) return list_of<typename T::value_type>(e);
  else if constexpr (is_array<T>::value) return tuple_of<typename T::value_type, std::tuple_size_v<T>>(e);
  else if constexpr (is_map<T>::value) return "Record<string, " + type_of<typename T::mapped_type>(e) + ">";
  else if constexpr (rec::Described<T>) return described<T>(e);
  else if constexpr (HasTypescriptType<T>) return typescript_type(e, static_cast<const T*>(nullptr));
  else if constexpr (HasTypescriptName<T>) return std::string(typescript_name(static_cast<const T*>(nullptr)));
  else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) return "unknown";
  else static_assert(sizeof(T) == 0, "a member type the interface file cannot name");
}

inline std::string import_lines(const Emitter& e) {
  std::map<std::string, std::set<std::string>> by_module;
  for (const auto& name : e.used_imports) by_module[e.imported.at(name)].insert(name);
  std::string text;
  for (const auto& [module, names] : by_module) {
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
    text += "import type { " + list + " } from \"" + module + "\";\n";
  }
  return text;
}

}  // namespace json::typescript
