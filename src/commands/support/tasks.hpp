#pragma once
// Support requests run on the blocking pool, one task per call, while the
// command's task waits. A task that cannot run (the pool refused it, or it
// threw) fails as Internal "the request could not be run: {cause}"; whatever
// the request itself answered is handed back unchanged.
#include <string>
#include <string_view>
#include <type_traits>

#include "app/runtime.hpp"
#include "app/state.hpp"

namespace commands::support {

inline constexpr std::string_view kTaskArea = "support request";

template <class F>
auto run_request(app::App& app, F work) -> std::invoke_result_t<F> {
  auto result = app::runtime::blocking(app.runtime, kTaskArea, std::move(work));
  if (result || result.error().kind != error::ErrorKind::Internal) return result;
  const std::string prefix = app::runtime::task_failed(kTaskArea, "").text;
  const std::string& text = result.error().text;
  if (!text.starts_with(prefix)) return result;
  return error::fail(error::internal("the request could not be run: " + text.substr(prefix.size())));
}

}  // namespace commands::support
