/*
 * Works out the application's data folder from the environment and creates it, ending the process
 * when no folder can be named.
 */
#include "lib/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "lib/context.hpp"

namespace lib {

std::optional<std::filesystem::path> resolve_data_dir(const char* xdg_data_home, const char* home) {
  std::filesystem::path base;
  // Unset, empty and relative values are passed over: "data" here with a home of "/home/u" gives
  // "/home/u/.local/share" plus the identifier.
  if (xdg_data_home && *xdg_data_home && std::filesystem::path(xdg_data_home).is_absolute()) {
    base = xdg_data_home;
  } else if (home && *home && std::filesystem::path(home).is_absolute()) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / std::string(kIdentifier);
}

std::filesystem::path app_data_dir() {
  auto dir = resolve_data_dir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  if (!dir) {
    std::fprintf(stderr, "failed to resolve app data dir\n");
    std::exit(1);
  }
  return *dir;
}

error::Result<void> setup(App& app) {
  std::error_code ec;
  std::filesystem::create_directories(app.data_dir, ec);
  // A folder that already exists is no error.
  if (ec) return error::fail(error::io({ec.value(), ec.message()}));
  return {};
}

}  // namespace lib
