/*
 * Turns an AppError into text for two audiences: technical English through display, and a
 * translated message through user_message, which classifies the failure and passes it to
 * recent::record. error_payload and to_ipc_error build on user_message, so that recording happens
 * on the way to the front-end. A second path deals with failures kept in storage: parse_stored
 * reads them as structured messages or plain strings, to_db_text writes them, and localize renders
 * either form. The plain-string branch depends on the exact wording of the support hints, because
 * the support flag is recovered from the text.
 */
#include "error/error.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <sqlite3.h>

#include "error/recent.hpp"
#include "error/text.hpp"
#include "error/try.hpp"

namespace error {

namespace {

std::string with_prefix(std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  out.append(text);
  return out;
}

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  // The result is copied into a std::string here because it may point into buffer, which ends with
  // this function.
  return text != nullptr ? std::string(text) : std::string("Unknown error");
}

}  // namespace

// ---- Display ----

AppError io_errno(int os_code) { return io(IoFailure{os_code, os_error_text(os_code)}); }

std::string_view name(LlmFailureKind kind) {
  // Indexed by the enum's numeric value, so the order must match the declaration of
  // LlmFailureKind: RateLimited is 4 and picks the fifth entry. The lookup has no bounds check, so
  // a new kind needs its name here at the same position.
  static constexpr std::array<std::string_view, 16> kNames = {
      "Billing", "BadKey",     "Region",     "UnknownModel", "RateLimited", "Rejected",    "Http",      "ServerTrouble",
      "Refused", "Truncated", "Incomplete", "Failed",       "StreamEnded", "Unreachable", "Cancelled", "MissingKey"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view name(UpdateStep step) {
  switch (step) {
    case UpdateStep::Check: return "Check";
    case UpdateStep::Download: return "Download";
    case UpdateStep::Signature: return "Signature";
    case UpdateStep::Install: return "Install";
  }
  // Reached only by a value outside the enumerators.
  return "Check";
}

std::string debug(const LlmFailure& failure) {
  if (failure.kind == LlmFailureKind::Http) return fmt::format("Http({})", failure.http_status);
  // The replace handler makes dump substitute invalid UTF-8 in the model name; the default strict
  // handler would throw while an error is being described.
  if (failure.kind == LlmFailureKind::MissingKey) {
    // The model as a quoted string literal, as a debug form shows it.
    auto quoted = nlohmann::json(failure.model).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return fmt::format("MissingKey {{ model: {} }}", quoted);
  }
  return std::string(name(failure.kind));
}

// Takes the most specific source available: the stored message, then the no-row case, then
// SQLite's text for the extended code, or for the primary code when no extended one is set. Zero
// in both codes means there is nothing to look up.
std::string display(const DbFailure& failure) {
  if (!failure.message.empty()) return failure.message;
  if (failure.no_rows) return "Query returned no rows";
  const int code = failure.extended_code != 0 ? failure.extended_code : failure.code;
  return code != 0 ? std::string(sqlite3_errstr(code)) : std::string("unknown database failure");
}

std::string display(const IoFailure& failure) {
  // The system's text is fetched only when no message was stored. An empty message with code 2 on
  // Linux gives "No such file or directory (os error 2)"; with code 0 the message is returned as
  // it is, even when empty.
  std::string text = failure.message.empty() && failure.os_code != 0 ? os_error_text(failure.os_code) : failure.message;
  if (failure.os_code != 0) text += " (os error " + std::to_string(failure.os_code) + ")";
  return text;
}

// details_json is not part of the text, so a caller that needs the details must read the field
// itself.
std::string display(const ServiceError& failure) {
  switch (failure.kind) {
    case ServiceError::Kind::Rejected:
      return "the server rejected the request [" + failure.reason + "]: " + failure.message;
    case ServiceError::Kind::Unusable:
      return failure.http_status ? "the server answered " + std::to_string(*failure.http_status) + " with an unreadable body"
                                 : std::string("the server answered with neither data nor an error");
    case ServiceError::Kind::Unreachable:
      return "couldn't reach the server: " + failure.message;
  }
  return failure.message;
}

// Reads only the payload field that belongs to e.kind; the other fields keep their defaults and
// are ignored. InvalidInput and Busy are translated with a fixed English locale, so the text does
// not change with the interface language.
std::string display(const AppError& e) {
  switch (e.kind) {
    case ErrorKind::Db: return with_prefix("database error: ", display(e.db));
    case ErrorKind::Migration: return with_prefix("migration failed: ", e.text);
    case ErrorKind::NotFound: return with_prefix("not found: ", e.text);
    case ErrorKind::InvalidInput: return with_prefix("invalid input: ", i18n::translate(e.msg, i18n::Locale::En));
    case ErrorKind::Busy: return i18n::translate(e.msg, i18n::Locale::En);
    case ErrorKind::Io: return with_prefix("IO error: ", display(e.io));
    case ErrorKind::Json: return with_prefix("JSON error: ", e.text);
    case ErrorKind::Ffprobe: return with_prefix("ffprobe error: ", e.text);
    case ErrorKind::YtDlp: return with_prefix("yt-dlp error: ", e.text);
    case ErrorKind::Ffmpeg: return with_prefix("ffmpeg error: ", e.text);
    case ErrorKind::NoVideoStream: return "the file has no video stream";
    case ErrorKind::NoAudioStream: return "the file has no audio stream";
    case ErrorKind::Transcribe: return with_prefix("transcription error: ", e.text);
    case ErrorKind::Peaks: return with_prefix("audio peaks error: ", e.text);
    case ErrorKind::Shots: return with_prefix("shot detection error: ", e.text);
    case ErrorKind::Faces: return with_prefix("face detection error: ", e.text);
    case ErrorKind::ActiveSpeaker: return with_prefix("active-speaker error: ", e.text);
    case ErrorKind::Diarize: return with_prefix("diarization error: ", e.text);
    case ErrorKind::Detect: return with_prefix("clip detection error: ", e.text);
    case ErrorKind::Edit: return with_prefix("clip editing error: ", e.text);
    case ErrorKind::Score: return with_prefix("clip scoring error: ", e.text);
    case ErrorKind::Render: return with_prefix("clip render error: ", e.text);
    case ErrorKind::Llama: return with_prefix("llama-server error: ", e.text);
    // Combines the failure kind with the detail, as in "OpenAI Http(429): " followed by e.text.
    // retry_after is left out.
    case ErrorKind::OpenAi: return "OpenAI " + debug(e.llm) + ": " + e.text;
    case ErrorKind::Api: return with_prefix("Brolvek API error: ", display(e.service));
    case ErrorKind::AssetDownload: return with_prefix("asset download error: ", e.text);
    case ErrorKind::AssetIntegrity: return with_prefix("asset integrity check failed: ", e.text);
    case ErrorKind::Update: return "update " + std::string(name(e.step)) + " failed: " + e.text;
    case ErrorKind::Internal: return with_prefix("internal error: ", e.text);
  }
  return with_prefix("internal error: ", e.text);
}

// ---- Operating-system codes ----

IoKind io_kind(Platform platform, int os_code) {
  // The Windows codes are written as numbers so that this table also compiles where the Windows
  // headers are absent. Each case returns, so control never runs on into the errno table below.
  if (platform == Platform::Windows) {
    switch (os_code) {
      case 2: case 3: return IoKind::NotFound;           // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND
      case 5: return IoKind::PermissionDenied;           // ERROR_ACCESS_DENIED
      case 39: case 112: return IoKind::StorageFull;     // ERROR_HANDLE_DISK_FULL, ERROR_DISK_FULL
      default: return IoKind::Other;
    }
  }
  switch (os_code) {
    case ENOENT: return IoKind::NotFound;
    // A read-only file system refuses a write as a read-only folder does.
    case EACCES: case EPERM: case EROFS: return IoKind::PermissionDenied;
    case ENOSPC: case EDQUOT: return IoKind::StorageFull;
    default: return IoKind::Other;
  }
}

bool is_disk_full_code(Platform platform, int os_code) {
  // This list is wider than the StorageFull cases of io_kind: 28 is true here but gives Other
  // there, so the two functions are not interchangeable on Windows.
  if (platform == Platform::Windows) return os_code == 28 || os_code == 39 || os_code == 112;
  return os_code == ENOSPC || os_code == EDQUOT;
}

IoKind io_kind(const IoFailure& failure) {
  // Code 0 means no OS code was recorded, so it skips the tables.
  return failure.os_code != 0 ? io_kind(kPlatform, failure.os_code) : IoKind::Other;
}

// ---- User messages ----

std::string english_text(const UserMessage& message) {
  std::string text = i18n::translate(message.msg, i18n::Locale::En);
  // localize looks for this same hint at the end of stored plain text, so the wording appended
  // here and the suffix matched there must stay the same constant.
  if (message.support) {
    text += ' ';
    text.append(kSupportHint);
  }
  return text;
}

UserMessage user_message(const AppError& e) {
  // Every call also reaches recent::record, so call this once for each failure shown; calling
  // error_payload as well for the same failure would record it twice.
  UserMessage message = classify(e);
  // The user reads it in the interface's language; the hint is the interface's own.
  recent::record(english_text(message), display(e), i18n::translate(message.msg, i18n::current_locale()));
  return message;
}

ErrorPayload error_payload(const AppError& e) {
  UserMessage message = user_message(e);
  return ErrorPayload{i18n::translate(message.msg, i18n::current_locale()), message.support};
}

nlohmann::ordered_json to_ipc_error(const AppError& e) { return to_value(error_payload(e)); }

nlohmann::ordered_json to_value(const UserMessage& message) {
  // ordered_json keeps insertion order, so msg is written before support.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["msg"] = i18n::to_value(message.msg);
  out["support"] = message.support;
  return out;
}

std::string to_json(const UserMessage& message) { return i18n::dump_compact(to_value(message)); }

std::expected<UserMessage, std::string> user_message_from_value(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct UserMessage"));
  auto msg_member = value.find("msg");
  if (msg_member == value.end()) return std::unexpected(std::string("missing field `msg`"));
  // Looked up early but checked after msg is decoded, so a faulty msg is reported ahead of a
  // missing support. Both members are required, and other members are ignored.
  auto support = value.find("support");
  BROLVEK_TRY(msg, i18n::msg_from_value(*msg_member));
  if (support == value.end()) return std::unexpected(std::string("missing field `support`"));
  // get<bool> throws on another JSON type, so the type is checked first to keep the failure in the
  // returned error.
  if (!support->is_boolean()) return std::unexpected(std::string("invalid type: expected a boolean for `support`"));
  return UserMessage{std::move(*msg), support->get<bool>()};
}

std::expected<UserMessage, std::string> user_message_from_json(std::string_view text) {
  BROLVEK_TRY(value, i18n::parse_json_checked(text));
  return user_message_from_value(*value);
}

nlohmann::ordered_json to_value(const ErrorPayload& payload) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["message"] = payload.message;
  out["support"] = payload.support;
  return out;
}

std::string to_json(const ErrorPayload& payload) { return i18n::dump_compact(to_value(payload)); }

// ---- Stored failures ----

StoredRepr parse_stored(std::string_view text) {
  // Leading JSON whitespace is skipped only to find the first significant character; the parser
  // and the plain-text fallback both receive the original text.
  auto body = text;
  while (!body.empty() && (body.front() == ' ' || body.front() == '\t' || body.front() == '\n' || body.front() == '\r')) {
    body.remove_prefix(1);
  }
  if (!body.empty() && body.front() == '{') {
    // A parse error is dropped and the text is kept whole as a plain string, so reading a stored
    // row does not fail on malformed JSON.
    if (auto message = user_message_from_json(text)) return StoredRepr{std::move(*message)};
  }
  return StoredRepr{std::string(text)};
}

std::string to_db_text(const StoredRepr& stored) {
  if (auto* legacy = std::get_if<std::string>(&stored.value)) return *legacy;
  const auto& message = std::get<UserMessage>(stored.value);
  // dump throws on invalid UTF-8. The fallback loses the translatable form, but its English text
  // carries the hint, from which localize can still recover the support flag.
  try {
    return to_value(message).dump();
  } catch (const std::exception&) {
    // Text that cannot be written as JSON (invalid UTF-8) is stored as its English rendering.
    return english_text(message);
  }
}

std::string english_text(const StoredRepr& stored) {
  // A plain string is returned untouched, since any hint it had is already part of it.
  if (auto* legacy = std::get_if<std::string>(&stored.value)) return *legacy;
  return english_text(std::get<UserMessage>(stored.value));
}

namespace {

// Older rows end with the hint naming the support address: "... contact support (a@b.c)."
std::optional<std::string_view> strip_older_hint(std::string_view text) {
  static constexpr std::string_view kOlderHint = "If this keeps happening, contact support (";
  // The length test must come first: with fewer than two characters the subtraction would wrap
  // around and substr would throw.
  if (text.size() < 2 || text.substr(text.size() - 2) != ").") return std::nullopt;
  auto start = text.rfind(kOlderHint);
  if (start == std::string_view::npos) return std::nullopt;
  // The hint ends in "(" and the text in ").", so they cannot overlap and the length cannot wrap.
  // For "Disk full. " plus the 42-character hint plus "x).", the size is 56 and start is 11,
  // leaving 56 - 2 - 11 - 42 = 1 character.
  auto address = text.substr(start + kOlderHint.size(), text.size() - 2 - start - kOlderHint.size());
  // A parenthesis inside means the final ")." does not directly close the hint, so the text is
  // left alone.
  if (address.empty() || address.find_first_of("()") != std::string_view::npos) return std::nullopt;
  return text.substr(0, start);
}

}  // namespace

ErrorPayload localize(const StoredRepr& stored, i18n::Locale locale) {
  if (auto* message = std::get_if<UserMessage>(&stored.value)) {
    return ErrorPayload{i18n::translate(message->msg, locale), message->support};
  }
  // Plain text has no message to translate, so locale has no effect from here on. The exact
  // current hint is tried first, then the older form; both are cut off and reported through the
  // flag instead.
  auto text = text::trim(std::get<std::string>(stored.value));
  if (text.size() >= kSupportHint.size() && text.substr(text.size() - kSupportHint.size()) == kSupportHint) {
    return ErrorPayload{std::string(text::trim(text.substr(0, text.size() - kSupportHint.size()))), true};
  }
  if (auto rest = strip_older_hint(text)) return ErrorPayload{std::string(text::trim(*rest)), true};
  // A looser mention, in any letter case, still sets the flag, but the text stays whole because
  // there is no known suffix to remove.
  return ErrorPayload{std::string(text), text::lower(text).find("contact support") != std::string::npos};
}

nlohmann::ordered_json serialize_stored_localized(const StoredRepr& stored) {
  // Only renders; unlike error_payload, it does not record the failure again.
  return to_value(localize(stored, i18n::current_locale()));
}

nlohmann::ordered_json to_value(const StoredRepr& stored) {
  if (auto* legacy = std::get_if<std::string>(&stored.value)) return *legacy;
  return to_value(std::get<UserMessage>(stored.value));
}

std::expected<StoredRepr, std::string> stored_from_value(const nlohmann::json& value) {
  // A string fails the object check and is taken by the next line without being parsed, even if it
  // holds JSON. Unlike parse_stored, a malformed object is an error here, and its specific cause
  // is replaced by the general text below.
  if (auto message = user_message_from_value(value)) return StoredRepr{std::move(*message)};
  if (value.is_string()) return StoredRepr{value.get<std::string>()};
  return std::unexpected(std::string("data did not match any variant of untagged enum StoredRepr"));
}

}  // namespace error
