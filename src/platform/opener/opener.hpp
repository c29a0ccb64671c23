#pragma once
// Opens links with the user's default handler and reveals files in the file manager.
#include <filesystem>
#include <string>

#include "error/error.hpp"

namespace platform::opener {

// Hands the URL to the desktop's default handler (GIO, else xdg-open).
error::Result<void> open_url(const std::string& url);

// Opens the folder that holds `path` in the file manager.
error::Result<void> reveal(const std::filesystem::path& path);

}  // namespace platform::opener
