#pragma once
// The one error type of commands, stages and services. Its display text is
// technical English for logs; users see the classified, translated message.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "i18n/i18n.hpp"
#include "i18n/msg.hpp"

namespace error {

// Kinds of a failed language-model call, in declaration order.
enum class LlmFailureKind {
  Billing, BadKey, Region, UnknownModel, RateLimited, Rejected, Http, ServerTrouble,
  Refused, Truncated, Incomplete, Failed, StreamEnded, Unreachable, Cancelled, MissingKey,
};

struct LlmFailure {
  LlmFailureKind kind = LlmFailureKind::Failed;
  std::uint16_t http_status = 0;  // Http only
  std::string model;              // MissingKey only
  bool operator==(const LlmFailure&) const = default;
};

// The support service client's error.
struct ServiceError {
  enum class Kind { Rejected, Unusable, Unreachable };
  Kind kind = Kind::Unreachable;
  std::string reason;          // Rejected
  std::string message;         // Rejected: trimmed; Unreachable: the transport's text
  std::string details_json;    // Rejected: the envelope's details as JSON text
  std::optional<std::uint16_t> http_status;  // Unusable
  bool operator==(const ServiceError&) const = default;
};

enum class UpdateStep { Check, Download, Signature, Install };

// The database layer's failure: a SQLite result code, or an access-layer
// failure such as a query that returned no row.
struct DbFailure {
  int code = 0;           // primary SQLite result code (SQLITE_BUSY, ...); 0 when not from SQLite
  int extended_code = 0;  // extended result code when known
  bool no_rows = false;   // a single-row query found nothing
  std::string message;
  bool operator==(const DbFailure&) const = default;
};

// What an operating-system failure means, whatever the platform's own code for it.
enum class IoKind { Other, NotFound, PermissionDenied, StorageFull };

// An operating-system input/output failure.
struct IoFailure {
  int os_code = 0;  // errno; 0 when the failure has no OS code
  std::string message;
  bool operator==(const IoFailure&) const = default;
};

// The OS error codes are read by the rules of the platform that produced them. Both
// tables are kept so that each can be checked on any machine.
enum class Platform { Linux, Windows };
#ifdef _WIN32
inline constexpr Platform kPlatform = Platform::Windows;
#else
inline constexpr Platform kPlatform = Platform::Linux;
#endif

// The meaning of a raw OS error code (errno on Linux, GetLastError on Windows).
IoKind io_kind(Platform platform, int os_code);
// True for the codes that mean the disk (or the user's quota) is full.
bool is_disk_full_code(Platform platform, int os_code);
// The kind of an Io failure, from its code on this platform (Other without a code).
IoKind io_kind(const IoFailure& failure);

enum class ErrorKind {
  Db, Migration, NotFound, InvalidInput, Busy, Io, Json, Ffprobe, YtDlp, Ffmpeg,
  NoVideoStream, NoAudioStream, Transcribe, Peaks, Shots, Faces, ActiveSpeaker, Diarize,
  Detect, Edit, Score, Render, Llama, OpenAi, Api, AssetDownload, AssetIntegrity, Update, Internal,
};

struct AppError {
  ErrorKind kind = ErrorKind::Internal;
  std::string text;                   // the text payload of the text variants, Json's message, OpenAi/Update detail
  i18n::Msg msg;                      // InvalidInput, Busy
  DbFailure db;                       // Db
  IoFailure io;                       // Io
  LlmFailure llm;                     // OpenAi
  std::optional<std::uint64_t> retry_after;  // OpenAi
  ServiceError service;               // Api
  UpdateStep step = UpdateStep::Check;  // Update
  bool operator==(const AppError&) const = default;
};

template <class T>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

// Constructors, one per variant.
inline AppError with_text(ErrorKind kind, std::string text) {
  AppError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}
inline AppError db(DbFailure failure) {
  AppError e;
  e.kind = ErrorKind::Db;
  e.db = std::move(failure);
  return e;
}
inline AppError migration(std::string t) { return with_text(ErrorKind::Migration, std::move(t)); }
inline AppError not_found(std::string t) { return with_text(ErrorKind::NotFound, std::move(t)); }
inline AppError invalid_input(i18n::Msg m) {
  AppError e;
  e.kind = ErrorKind::InvalidInput;
  e.msg = std::move(m);
  return e;
}
inline AppError busy(i18n::Msg m) {
  AppError e;
  e.kind = ErrorKind::Busy;
  e.msg = std::move(m);
  return e;
}
inline AppError io(IoFailure failure) {
  AppError e;
  e.kind = ErrorKind::Io;
  e.io = std::move(failure);
  return e;
}
// An Io error from errno, with the OS's own text for it.
AppError io_errno(int os_code);
inline AppError json(std::string t) { return with_text(ErrorKind::Json, std::move(t)); }
inline AppError ffprobe(std::string t) { return with_text(ErrorKind::Ffprobe, std::move(t)); }
inline AppError yt_dlp(std::string t) { return with_text(ErrorKind::YtDlp, std::move(t)); }
inline AppError ffmpeg(std::string t) { return with_text(ErrorKind::Ffmpeg, std::move(t)); }
inline AppError no_video_stream() { return with_text(ErrorKind::NoVideoStream, {}); }
inline AppError no_audio_stream() { return with_text(ErrorKind::NoAudioStream, {}); }
inline AppError transcribe(std::string t) { return with_text(ErrorKind::Transcribe, std::move(t)); }
inline AppError peaks(std::string t) { return with_text(ErrorKind::Peaks, std::move(t)); }
inline AppError shots(std::string t) { return with_text(ErrorKind::Shots, std::move(t)); }
inline AppError faces(std::string t) { return with_text(ErrorKind::Faces, std::move(t)); }
inline AppError active_speaker(std::string t) { return with_text(ErrorKind::ActiveSpeaker, std::move(t)); }
inline AppError diarize(std::string t) { return with_text(ErrorKind::Diarize, std::move(t)); }
inline AppError detect(std::string t) { return with_text(ErrorKind::Detect, std::move(t)); }
inline AppError edit(std::string t) { return with_text(ErrorKind::Edit, std::move(t)); }
inline AppError score(std::string t) { return with_text(ErrorKind::Score, std::move(t)); }
inline AppError render(std::string t) { return with_text(ErrorKind::Render, std::move(t)); }
inline AppError llama(std::string t) { return with_text(ErrorKind::Llama, std::move(t)); }
// The start of the Llama text for a local server whose answers are no chat
// stream at all (the user is told the answers could not be read).
inline constexpr std::string_view kLlamaUnreadable = "llama-server's answers could not be read: ";
inline AppError openai(LlmFailure failure, std::string detail, std::optional<std::uint64_t> retry_after = {}) {
  AppError e = with_text(ErrorKind::OpenAi, std::move(detail));
  e.llm = std::move(failure);
  e.retry_after = retry_after;
  return e;
}
inline AppError api(ServiceError failure) {
  AppError e;
  e.kind = ErrorKind::Api;
  e.service = std::move(failure);
  return e;
}
inline AppError asset_download(std::string t) { return with_text(ErrorKind::AssetDownload, std::move(t)); }
inline AppError asset_integrity(std::string t) { return with_text(ErrorKind::AssetIntegrity, std::move(t)); }
inline AppError update(UpdateStep step, std::string detail) {
  AppError e = with_text(ErrorKind::Update, std::move(detail));
  e.step = step;
  return e;
}
inline AppError internal(std::string t) { return with_text(ErrorKind::Internal, std::move(t)); }

// "database error: ...", "IO error: ...": the technical English text for logs.
std::string display(const AppError& e);
// Display texts of the payloads.
std::string display(const DbFailure& failure);
std::string display(const IoFailure& failure);
std::string display(const ServiceError& failure);
// "RateLimited", "Http(429)", "MissingKey { model: \"gpt-4o\" }".
std::string debug(const LlmFailure& failure);
std::string_view name(LlmFailureKind kind);
std::string_view name(UpdateStep step);

// The kinds a model call may be retried or an item skipped after: RateLimited,
// ServerTrouble, Truncated, StreamEnded, Unreachable and Cancelled.
// Inline so the small sanitizer build of the worker pools links without the error module.
inline bool is_transient(LlmFailureKind kind) {
  constexpr unsigned kTransientKinds = 0x7290;  // bits 4, 7, 9, 12, 13 and 14
  return ((kTransientKinds >> static_cast<unsigned>(kind)) & 1u) != 0;
}

// ---- What users are told ----

// Appended, after one blank, to English texts whose message carries the support flag.
inline constexpr std::string_view kSupportHint = "If this keeps happening, contact support.";

struct UserMessage {
  i18n::Msg msg;
  bool support = false;
  bool operator==(const UserMessage&) const = default;
};

// A user message rendered for the front-end, without the support hint.
struct ErrorPayload {
  std::string message;
  bool support = false;
  bool operator==(const ErrorPayload&) const = default;
};

// JSON forms: {"msg":{...},"support":false} and {"message":"...","support":false}.
nlohmann::ordered_json to_value(const UserMessage& message);
std::string to_json(const UserMessage& message);
std::expected<UserMessage, std::string> user_message_from_value(const nlohmann::json& value);
std::expected<UserMessage, std::string> user_message_from_json(std::string_view text);
nlohmann::ordered_json to_value(const ErrorPayload& payload);
std::string to_json(const ErrorPayload& payload);

// The English text of a user message, with the support hint when flagged.
std::string english_text(const UserMessage& message);

// ---- Classification: what a failure means to the user ----

UserMessage classify(const AppError& e);
// Operating-system failures hidden in a text (stopped, disk full, permission).
std::optional<UserMessage> classify_io_failure(std::string_view text, Platform platform = kPlatform);
// The ten analysis and rendering stages; `stage` is one of Transcribe ... Render.
UserMessage classify_model_failure(std::string_view text, ErrorKind stage);
UserMessage classify_ytdlp_failure(std::string_view text);
// Whether a failed link download is worth another attempt.
bool is_retryable_link_error(std::string_view text);

// Classifies, logs "error shown to user: ..." and records the failure in the
// recent-errors log. Every place that shows a failure to a user goes through this.
UserMessage user_message(const AppError& e);
// The reply of a failed command: the ErrorPayload in the current interface language.
nlohmann::ordered_json to_ipc_error(const AppError& e);
ErrorPayload error_payload(const AppError& e);

// ---- Stored failures (a job's error_message column, the calibration record) ----

// A user message stored as its JSON, or any other stored text (older rows).
struct StoredRepr {
  std::variant<UserMessage, std::string> value;
  bool operator==(const StoredRepr&) const = default;
};

StoredRepr parse_stored(std::string_view text);
std::string to_db_text(const StoredRepr& stored);
// The text in a language and the support flag.
ErrorPayload localize(const StoredRepr& stored, i18n::Locale locale);
std::string english_text(const StoredRepr& stored);
// The ErrorPayload object in the current interface language.
nlohmann::ordered_json serialize_stored_localized(const StoredRepr& stored);
// Inside a stored JSON document: the UserMessage object or a string.
nlohmann::ordered_json to_value(const StoredRepr& stored);
std::expected<StoredRepr, std::string> stored_from_value(const nlohmann::json& value);

}  // namespace error
