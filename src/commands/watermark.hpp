#pragma once
// The user's watermark logos: copies of image files in the folder "logos" of
// the data directory, named by a fresh UUID and the source's extension as
// written. The folder is the whole store; every command reads it afresh.
// A logo is referred to by its full path.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "app/dispatcher.hpp"

namespace commands::watermark {

// data_dir / "logos", created when missing; Io when it cannot be.
error::Result<std::filesystem::path> watermarks_dir(const std::filesystem::path& data_dir);

// png, jpg, jpeg or webp in any letter case; false without an extension.
bool is_watermark_image(std::optional<std::string_view> extension);

// Whether the bytes begin as a PNG, JPEG or WebP file does.
bool looks_like_image(std::string_view head);

// A regular file (links followed) whose first bytes are those of a PNG, JPEG
// or WebP image, whatever its name says.
bool is_image_file(const std::filesystem::path& path);

// Copies the image into the folder: NotFound "File not found: <path>" for a
// path that cannot be read, InvalidInput "error.watermark.unsupported" {ext}
// for another extension, "error.watermark.notImage" for a file whose content is
// no such image. Answers the copy's path.
error::Result<std::string> save_watermark(const std::filesystem::path& data_dir, std::string_view path);

// The logos, their paths in descending byte order.
error::Result<std::vector<std::string>> list_watermarks(const std::filesystem::path& data_dir);

// Removes a file directly inside the folder. The path is judged by where it
// really leads (links and ".." resolved): anything else is Internal "path
// outside logos directory". A file already gone is success.
error::Result<void> delete_watermark(const std::filesystem::path& data_dir, std::string_view path);

void register_commands(app::Registry& registry);

}  // namespace commands::watermark
