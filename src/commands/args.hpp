#pragma once
// What the data and settings commands share: the database handle from the
// managed state, and decoders of the argument types they take.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "json/record.hpp"
#include "lib/dispatcher.hpp"
#include "lib/state.hpp"

namespace commands::args {

// The database handle the start-up hook opened. Before that a call is refused
// like any call whose managed state is missing.
std::expected<db::Db*, lib::Reply> database(lib::App& app, const lib::Call& call);

// A decoder that accepts exactly one of the given lower-case texts.
std::expected<std::string, std::string> one_of(const nlohmann::json& value, std::initializer_list<std::string_view> variants);

// A typed record decoded from a JSON argument with its reader's message on failure.
template <class T>
lib::args::Decoded<T> record(const nlohmann::json& value) {
  T out{};
  if (auto problem = json::record::read_value_into(value, out)) return std::unexpected(std::move(*problem));
  return out;
}

}  // namespace commands::args
