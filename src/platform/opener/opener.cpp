/*
 * Launches a URL through GIO's default handler, and reveals a path by turning its folder into a
 * file URI sent through that same launch.
 */
#include "platform/opener/opener.hpp"

#include <gio/gio.h>

namespace platform::opener {

error::Result<void> open_url(const std::string& url) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "no handler";
    if (err) g_error_free(err);
    return error::fail(error::internal("failed to open " + url + ": " + text));
  }
  return {};
}

error::Result<void> reveal(const std::filesystem::path& path) {
  // A directory is opened itself; /a/b.txt gives /a.
  const auto folder = std::filesystem::is_directory(path) ? path : path.parent_path();
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  // The conversion yields null for a relative path, so only absolute ones get past here.
  if (!uri) return error::fail(error::internal("not a local path: " + path.string()));
  std::string text(uri);
  g_free(uri);
  return open_url(text);
}

}  // namespace platform::opener
