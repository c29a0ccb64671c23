#pragma once
// Images attached to a support message. Each path is handled on its own, in
// order: it must be a file the user chose in this run (a dialog or a drop),
// not empty, at most 5 MiB (checked before it is read) and a PNG, JPEG, WebP
// or GIF by its first bytes, whatever its name says. It then goes to the
// service in three calls: an upload slot, the PUT of its bytes, the
// confirmation. An image that fails anywhere is skipped, reported on standard
// error and handed back with the reason in the user's words, so that the
// interface can say which screenshot did not go; the message itself stands,
// so the caller never fails for it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/support/client.hpp"
#include "commands/support/records.hpp"
#include "error/error.hpp"
#include "app/state.hpp"

namespace commands::support {

inline constexpr std::uint64_t MAX_ATTACHMENT_BYTES = 5'242'880;

// "image/png", "image/jpeg", "image/webp" or "image/gif" from the first bytes; none otherwise.
std::optional<std::string_view> image_mime_type(std::string_view bytes);

// The file's first `max_bytes` bytes (all of it when shorter).
error::Result<std::string> read_at_most(const std::filesystem::path& path, std::uint64_t max_bytes);

// The file's bytes, or why it is refused (unreadable, empty, too large, a read failure).
error::Result<std::string> check_attachment(const std::filesystem::path& path);

// Whether the user chose this path in this run; the refusal names it unreadable.
error::Result<void> chosen_by_user(app::App& app, const std::filesystem::path& path);

// Slot, upload and confirmation of one checked image, on the blocking pool.
error::Result<void> upload_attachment_task(app::App& app, const Service& service, std::string ticket_id,
                                           std::string message_id, std::string mime_type, std::string bytes,
                                           ClientLimits limits = {}, UploadLimits upload_limits = {});

// The file name of an attachment path as the user knows it (after the last "/" or "\\").
std::string attachment_name(std::string_view path);

// Every path in order, one image at a time; failures are logged as
// "support: an attachment was not uploaded: {}", skipped and answered.
std::vector<Unattached> upload_attachments(app::App& app, const Service& service, const std::string& ticket_id,
                                           const std::string& message_id, const std::vector<std::string>& paths);

}  // namespace commands::support
