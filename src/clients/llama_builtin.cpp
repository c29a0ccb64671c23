#include "clients/llama_builtin.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "error/try.hpp"

// Defined by the generated file of cmake/llama_server.cmake in the programs
// that carry the server; absent (null) in the others.
extern "C" __attribute__((weak)) const clients::llama::builtin::Server* brolvek_llama_builtin_server();

namespace clients::llama::builtin {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgram = "bin/llama-server";

std::mutex g_install_mutex;

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

bool server_on_path(std::string_view path_list) {
  for (const auto& dir : config::assets::split_path_list(path_list)) {
    if (is_executable_file(fs::path(dir) / "llama-server")) return true;
  }
  return false;
}

std::optional<std::string> installed_release(const fs::path& root) {
  auto bytes = config::artifacts::read_bytes(root / kReleaseFile);
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

bool has_size(const fs::path& path, std::size_t size) {
  std::error_code ec;
  const auto actual = fs::file_size(path, ec);
  return !ec && actual == size;
}

error::Result<void> write_file(const fs::path& root, const File& file) {
  const auto target = root / file.path;
  const std::string_view bytes(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
  if (auto wrote = config::artifacts::write_bytes(target, bytes); !wrote) return wrote;
  if (file.executable) {
    std::error_code ec;
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec, ec);
    if (ec) return error::fail(error::io(error::IoFailure{ec.value(), "chmod " + target.string() + ": " + ec.message()}));
  }
  return {};
}

error::Result<void> remove_install(const fs::path& root) {
  for (const auto& part : {root / kProgram, root / "llama-libs"}) {
    std::error_code ec;
    fs::remove_all(part, ec);
    if (ec) return error::fail(error::io(error::IoFailure{ec.value(), "remove " + part.string() + ": " + ec.message()}));
  }
  return {};
}

}  // namespace

const Server* carried() { return brolvek_llama_builtin_server ? brolvek_llama_builtin_server() : nullptr; }

error::Result<Installed> install(const fs::path& root, std::string_view path_list) {
  const Server* server = carried();
  if (!server) return Installed::NotCarried;
  std::lock_guard lock(g_install_mutex);
  const auto release = installed_release(root);
  const bool same_release = release && *release == server->release;
  if (!release) {
    // Not ours: a server placed by hand, or one on the PATH, is the user's choice.
    std::error_code ec;
    if (fs::exists(root / kProgram, ec) || server_on_path(path_list)) return Installed::UserServer;
  } else if (!same_release) {
    // Another release's libraries must not stay beside the new server (ggml
    // would load a stale CPU variant from the folder). The server goes first,
    // so an install cut short is never taken for one the user placed.
    BROLVEK_TRY_VOID(remove_install(root));
  }
  // The libraries, then the release, then the server: whatever a cut leaves
  // is finished by the next call.
  bool wrote = false;
  for (const bool executables : {false, true}) {
    if (executables && !same_release) {
      BROLVEK_TRY_VOID(config::artifacts::write_bytes(root / kReleaseFile, server->release));
    }
    for (const auto& file : server->files) {
      if (file.executable != executables) continue;
      if (same_release && has_size(root / file.path, file.bytes.size())) continue;
      BROLVEK_TRY_VOID(write_file(root, file));
      wrote = true;
    }
  }
  return wrote ? Installed::Written : Installed::Current;
}

error::Result<Installed> install_for_start() {
  const auto& root = config::assets::root();
  const char* path = std::getenv("PATH");
  auto installed = install(root, path ? path : "");
  if (!installed) {
    return error::fail(error::llama(fmt::format("could not install llama-server into {}: {}", (root / "bin").string(),
                                                error::display(installed.error()))));
  }
  return installed;
}

}  // namespace clients::llama::builtin
