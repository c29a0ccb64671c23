/*
 * Takes the images chosen for a support message from a local path to the support service.
 * upload_attachments runs each path through chosen_by_user, check_attachment, image_mime_type and
 * upload_attachment_task, in that order, so nothing is read before the path is known to be chosen
 * and nothing is sent before its type is known. The first error ends the work on that path alone,
 * and skipped turns it into a log line and an entry of the returned list. The list of chosen files
 * in the app state is read under its mutex.
 */
#include "commands/support/attachments.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>

#include "commands/support/tasks.hpp"
#include "error/try.hpp"
#include "i18n/i18n.hpp"

namespace commands::support {

namespace fs = std::filesystem;

namespace {

// The limit as the messages show it. It has to stay in step with MAX_ATTACHMENT_BYTES: 5 * 1024 *
// 1024 = 5,242,880.
constexpr std::int64_t kMaxAttachmentMegabytes = 5;

// substr shortens to what is there, so input shorter than the prefix compares unequal and does not
// throw.
bool starts_with_bytes(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

error::AppError unreadable(std::string_view why) {
  return error::not_found("support attachment unreadable: " + std::string(why));
}

// Logs the failure and says it to the user.
Unattached skipped(std::string_view path, const error::AppError& failure) {
  // Standard error gets the technical text, the returned entry the translated one, with the path
  // cut down to its file name.
  const std::string text = error::display(failure);
  std::fprintf(stderr, "support: an attachment was not uploaded: %s\n", text.c_str());
  return {attachment_name(path), i18n::translate(error::user_message(failure).msg)};
}

}  // namespace

std::optional<std::string_view> image_mime_type(std::string_view bytes) {
  if (bytes.size() >= 8 && starts_with_bytes(bytes, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (bytes.size() >= 3 && starts_with_bytes(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  // RIFF is a container that WAV and AVI use too, so the format name at offset 8 decides; the four
  // bytes between are a length. The size test must come first, as substr(8, 4) throws on fewer
  // than 8 bytes.
  if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (bytes.size() >= 6 && (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a"))) return "image/gif";
  return std::nullopt;
}

error::Result<std::string> read_at_most(const fs::path& path, std::uint64_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  // The stream need not set errno when opening fails, so EIO stands in for 0.
  if (!in) return error::fail(error::io_errno(errno != 0 ? errno : EIO));
  constexpr std::uint64_t kPiece = 64 * 1024;
  std::string bytes;
  // Grows the buffer by at most 64 KiB a turn, so a large limit costs no memory for a small file.
  // With a limit of 100,000 and a file of 70,000 bytes, the turns ask for 65,536 and 34,464 bytes;
  // the second gets 4,464, the stream fails at the end of the file and the loop stops.
  while (in && bytes.size() < max_bytes) {
    const auto had = bytes.size();
    bytes.resize(had + static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, max_bytes - had)));
    in.read(bytes.data() + had, static_cast<std::streamsize>(bytes.size() - had));
    // Cuts off the zero bytes that resize added beyond what was read.
    bytes.resize(had + static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end sets the fail and end flags, which is normal here; the bad flag alone marks a
  // real read error.
  if (in.bad()) return error::fail(error::io_errno(errno != 0 ? errno : EIO));
  return bytes;
}

error::Result<std::string> check_attachment(const fs::path& path) {
  std::error_code ec;
  // status follows links, so a link to a regular file is accepted.
  const auto status = fs::status(path, ec);
  if (ec) return error::fail(unreadable(ec.message()));
  // Only a regular file has a size to bound; a folder or a device is no image.
  if (!fs::is_regular_file(status)) return error::fail(unreadable("not a regular file"));
  const auto size = fs::file_size(path, ec);
  if (ec) return error::fail(unreadable(ec.message()));
  if (size == 0) return error::fail(error::invalid_input(i18n::msg("error.support.attachmentEmpty")));
  if (size > MAX_ATTACHMENT_BYTES) {
    return error::fail(
        error::invalid_input(i18n::with(i18n::msg("error.support.attachmentTooLarge"), "max", kMaxAttachmentMegabytes)));
  }
  // A file that grew after its size was read is still bounded: one byte past
  // the limit is enough to refuse it.
  auto bytes = read_at_most(path, MAX_ATTACHMENT_BYTES + 1);
  // A read error skips this test and is returned as it is by the last line.
  if (bytes && bytes->size() > MAX_ATTACHMENT_BYTES) {
    return error::fail(
        error::invalid_input(i18n::with(i18n::msg("error.support.attachmentTooLarge"), "max", kMaxAttachmentMegabytes)));
  }
  return bytes;
}

error::Result<void> chosen_by_user(app::App& app, const fs::path& path) {
  std::error_code ec;
  // Resolved before the lock is taken, so the mutex is not held during disk access. Links and ".."
  // are gone before the comparison, so a path cannot match by its spelling alone.
  const auto canonical = fs::weakly_canonical(path, ec);
  if (ec || !path.is_absolute()) return error::fail(unreadable("not a file chosen in this session"));
  std::lock_guard lock(app.files.mutex);
  for (const auto& chosen : app.files.chosen) {
    if (app::path_within(canonical, chosen)) return {};
  }
  return error::fail(unreadable("not a file chosen in this session"));
}

error::Result<void> upload_attachment_task(app::App& app, const Service& service, std::string ticket_id,
                                           std::string message_id, std::string mime_type, std::string bytes,
                                           ClientLimits limits, UploadLimits upload_limits) {
  // `service` is captured by reference and must outlive the run. The lambda is mutable because it
  // moves the image bytes out; in a const one that move would be a copy.
  return run_request(app, [&service, ticket_id = std::move(ticket_id), message_id = std::move(message_id),
                           mime_type = std::move(mime_type), bytes = std::move(bytes), limits,
                           upload_limits]() mutable -> error::Result<void> {
    auto slot = presign_attachment(service, ticket_id, message_id, mime_type, limits);
    if (!slot) return error::fail(error::api(slot.error()));
    if (auto put = upload_attachment(slot->upload_url, mime_type, std::move(bytes), upload_limits); !put) {
      return error::fail(error::internal("attachment upload: " + put.error()));
    }
    // Confirmed only after the PUT has succeeded, with the id that came with the slot.
    if (auto confirmed = confirm_attachment(service, ticket_id, slot->attachment_id, limits); !confirmed) {
      return error::fail(error::api(confirmed.error()));
    }
    return {};
  });
}

// Both separators count whatever the platform: "a/b\c.png" gives "c.png", and a path without one
// is returned whole.
std::string attachment_name(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<Unattached> upload_attachments(app::App& app, const Service& service, const std::string& ticket_id,
                                           const std::string& message_id, const std::vector<std::string>& paths) {
  std::vector<Unattached> left_out;
  for (const auto& path : paths) {
    // Called on the spot, so that a return inside it ends this path and not the loop.
    auto uploaded = [&]() -> error::Result<void> {
      if (auto chosen = chosen_by_user(app, path); !chosen) return chosen;
      BROLVEK_TRY(bytes, check_attachment(path));
      // The type is a view of a string literal and not of the image, so it stays valid when the
      // bytes are moved away below.
      const auto mime_type = image_mime_type(*bytes);
      if (!mime_type) return error::fail(error::invalid_input(i18n::msg("error.support.attachmentType")));
      return upload_attachment_task(app, service, ticket_id, message_id, std::string(*mime_type), std::move(*bytes));
    }();
    if (!uploaded) left_out.push_back(skipped(path, uploaded.error()));
  }
  return left_out;
}

}  // namespace commands::support
