#pragma once
// What the data and settings commands share: the database handle from the
// managed state, decoders of the argument types they take, and the JSON forms
// of their results.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "json/record.hpp"
#include "app/dispatcher.hpp"
#include "app/typed_command.hpp"
#include "app/state.hpp"

namespace commands::args {

// The database handle the start-up hook opened. Before that a call is refused
// like any call whose managed state is missing.
std::expected<db::Db*, app::Reply> database(app::App& app, const app::Call& call);

// A body that takes the database.
template <class F>
app::Body with_db(F body) {
  return [body = std::move(body)](app::App& app, const app::Call& call) -> app::Reply {
    auto db = database(app, call);
    if (!db) return db.error();
    return body(**db, call);
  };
}

// A body that takes the database and one required argument.
template <class Decode, class F>
app::Body with_db_arg(std::string key, Decode decode, F body) {
  return [key = std::move(key), decode, body = std::move(body)](app::App& app, const app::Call& call) -> app::Reply {
    auto db = database(app, call);
    if (!db) return db.error();
    auto value = app::required(call, key, decode);
    if (!value) return value.error();
    return body(**db, *value);
  };
}

// A typed body that takes the database: body(db, args), or body(app, db,
// args), returns a Result; a call before the database is open is refused as
// `database` refuses it.
template <class F>
auto on_db(F body) {
  return [body = std::move(body)](app::App& app, const app::Call& call, const auto& args) {
    auto db = database(app, call);
    auto run = [&] {
      if constexpr (std::is_invocable_v<const F&, app::App&, db::Db&, decltype(args)>) return body(app, **db, args);
      else return body(**db, args);
    };
    using R = typename decltype(run())::value_type;
    using Answer = std::expected<R, app::Reply>;
    if (!db) return Answer(std::unexpected(std::move(db.error())));
    auto result = run();
    if (!result) return Answer(std::unexpected(app::reply_error(result.error())));
    if constexpr (std::is_void_v<R>) return Answer();
    else return Answer(std::move(*result));
  };
}

// The arguments most commands take: the one record they act on.
struct JobIdArgs {
  std::string job_id;
};
constexpr auto describe_json(const JobIdArgs*) {
  return json::record::record<JobIdArgs>("JobIdArgs", json::record::field("jobId", &JobIdArgs::job_id));
}
struct VideoIdArgs {
  std::string video_id;
};
constexpr auto describe_json(const VideoIdArgs*) {
  return json::record::record<VideoIdArgs>("VideoIdArgs", json::record::field("videoId", &VideoIdArgs::video_id));
}
struct ClipIdArgs {
  std::string clip_id;
};
constexpr auto describe_json(const ClipIdArgs*) {
  return json::record::record<ClipIdArgs>("ClipIdArgs", json::record::field("clipId", &ClipIdArgs::clip_id));
}
struct IdArgs {
  std::string id;
};
constexpr auto describe_json(const IdArgs*) {
  return json::record::record<IdArgs>("IdArgs", json::record::field("id", &IdArgs::id));
}
// A file, by its path.
struct PathArgs {
  std::string path;
};
constexpr auto describe_json(const PathArgs*) {
  return json::record::record<PathArgs>("PathArgs", json::record::field("path", &PathArgs::path));
}

// One page of a list: the "offset" and "limit" counts.
struct PageArgs {
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
};
constexpr auto describe_json(const PageArgs*) {
  return json::record::record<PageArgs>("PageArgs", json::record::field("offset", &PageArgs::offset),
                                        json::record::field("limit", &PageArgs::limit));
}

// A decoder that accepts exactly one of the given lower-case texts.
std::expected<std::string, std::string> one_of(const nlohmann::json& value, std::initializer_list<std::string_view> variants);

// A typed record decoded from a JSON argument with its reader's message on failure.
template <class T>
app::args::Decoded<T> record(const nlohmann::json& value) {
  return app::decode_arg<T>(value);
}

// A video's analysis over a time window.
struct VideoWindowArgs {
  std::string video_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};
constexpr auto describe_json(const VideoWindowArgs*) {
  using A = VideoWindowArgs;
  return json::record::record<A>("VideoWindowArgs", json::record::field("videoId", &A::video_id),
                                 json::record::field("startMs", &A::start_ms), json::record::field("endMs", &A::end_ms));
}

// Rows as a JSON array, each through its record's to_json.
template <class T>
nlohmann::ordered_json list_json(const std::vector<T>& rows) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& row : rows) out.push_back(to_json(row));
  return out;
}

// A record, or null when there is none.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  return to_json(*value);
}

// Result forms for app::reply_from.
inline constexpr auto as_record = [](const auto& value) { return to_json(value); };
inline constexpr auto as_rows = [](const auto& rows) { return list_json(rows); };
inline constexpr auto as_optional = [](const auto& value) { return optional_json(value); };
inline constexpr auto as_value = [](const auto& value) { return nlohmann::ordered_json(value); };
inline constexpr auto as_optional_value = [](const auto& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
};

}  // namespace commands::args
